// 1 GiB through one engine connection to a loopback echo peer, next to the same transfer over a
// plain blocking socket (one writer and one reader thread) to the same kind of peer.
// Reports MiB/s and process CPU milliseconds per MiB; the engine run also reports its ratio to
// the plain run, and a third run alternates five pairs and reports the median ratio.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ssh/Context.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshConnection.h"
#include "common/util/ExecutorService.h"
#include "nio/SshEngine.h"

using namespace quorlin;

namespace {

// Times 1 GiB echoed over loopback, once through an engine connection and once through a plain
// blocking socket. Each transfer starts its own EchoPeer; the plain side uses two threads, while
// on the engine side PumpContext hands the engine a Pump whose callbacks fill the write buffers
// and count the bytes read. runPlain and runEngine return wall and CPU seconds, which the
// benchmarks turn into counters. The client's connection has to close before its EchoPeer is
// destroyed, since the peer's thread otherwise keeps waiting for data.
constexpr std::int64_t kTotal = 1LL << 30;
// Stays 0 when BM_PlainBlockingSocket has not run, for example when a filter leaves it out;
// BM_EngineConnection then reports no ratio.
double plainMiBps = 0;

// This clock sums the CPU time of all threads in the process, so the difference of two readings
// includes the echo peer's thread as well as the client's.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Accepts one connection and echoes it until the end of stream.
class EchoPeer {
public:
    EchoPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        // The address was bound with port 0, so the kernel chose a free port; getsockname reads it
        // back for port().
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The socket is already listening, so a client may connect before this thread reaches
        // accept; the connection waits in the backlog.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::vector<char> buf(1 << 16);
            while (true) {
                ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                // send may take fewer bytes than offered, so the loop goes on from off. Setting n
                // to -1 carries a failed send out to the outer loop. MSG_NOSIGNAL makes a closed
                // connection an error here instead of a SIGPIPE that would end the process.
                for (ssize_t off = 0; off < n;) {
                    ssize_t m = ::send(c, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                    if (m <= 0) {
                        n = -1;
                        break;
                    }
                    off += m;
                }
                if (n < 0) break;
            }
            ::close(c);
        });
    }
    // The shutdown wakes a thread still blocked in accept when no client came. It does not touch
    // an accepted connection, so join waits there until the client closes.
    ~EchoPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The least that satisfies the connection interface, so that Pump::getConnection has an object to
// return: events are dropped and the manager tracks nothing.
class BenchConnection : public common::SshConnection {
public:
    class Manager : public common::SshConnectionManager {
    public:
        void setupConnection(const std::shared_ptr<common::SshConnection>&) override {}
        void clearConnection() override {}
        std::shared_ptr<common::SshConnection> getCurrentConnection() override { return nullptr; }
    };
    void fireEvent(const common::EventPtr&) override {}
    common::SshConnectionManager& getConnectionManager() override { return manager_; }

private:
    Manager manager_;
};

class BenchExecutor : public common::Context {
public:
    common::ExecutorService& getExecutorService() override { return executor_; }
    common::ExecutorService executor_{"bench-exec"};
};

// Sends kTotal bytes and counts what comes back.
class Pump : public nio::ProtocolEngine, public common::ExecutorOperationSupport {
public:
    explicit Pump(common::Context& c) : common::ExecutorOperationSupport("Pump"), context_(c) {}
    common::Context& getContext() override { return context_; }
    void onSocketConnect(const std::shared_ptr<nio::SocketConnection>& c) override {
        std::lock_guard<std::mutex> lock(mutex_);
        socket_ = c;
    }
    // The lock covers only the copy of the pointer. onSocketClose takes the same non-recursive
    // mutex, so calling closeConnection with it held could deadlock if the close were reported on
    // this thread.
    void close() {
        std::shared_ptr<nio::SocketConnection> c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c = socket_.lock();
        }
        if (c) c->closeConnection(true);
    }
    bool onSocketRead(common::ByteBuffer& buffer) override {
        received_ += static_cast<std::int64_t>(buffer.remaining());
        ++reads;
        buffer.skip(buffer.remaining());
        // received_ is atomic, but the lock is still needed for the notification: without it, the
        // notify could fall between wait's check of the condition and its sleep, and be lost.
        if (received_ >= kTotal) {
            std::lock_guard<std::mutex> lock(mutex_);
            cv_.notify_all();
        }
        return true;
    }
    std::shared_ptr<nio::SocketWriteCallback> onSocketWrite(common::ByteBuffer& buffer) override {
        // The last write is cut to what is left, so sent_ ends at exactly kTotal and wantsToWrite
        // turns false.
        std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.remaining()), kTotal - sent_);
        buffer.skip(static_cast<std::size_t>(n));  // the pattern does not matter: the buffer's bytes go out
        sent_ += n;
        ++writes;
        return nullptr;
    }
    void onSocketClose() override {
        closed_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }
    bool wantsToWrite() override { return sent_ < kTotal; }
    bool isConnected() override { return !closed_.load(); }
    std::string getName() override { return "pump"; }
    std::shared_ptr<common::SshConnection> getConnection() override { return record_; }
    // Also returns when the connection closes early, so the caller has to compare received() with
    // kTotal to know whether the transfer completed.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return received_.load() >= kTotal || closed_.load(); });
    }
    std::int64_t received() const { return received_.load(); }
    std::atomic<std::int64_t> reads{0}, writes{0};

private:
    common::Context& context_;
    std::shared_ptr<BenchConnection> record_ = std::make_shared<BenchConnection>();
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> received_{0};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    // Weak, so the pump does not keep the connection alive; close() does nothing once it is gone.
    std::weak_ptr<nio::SocketConnection> socket_;
};

class PumpContext : public nio::ProtocolContext {
public:
    std::shared_ptr<nio::ProtocolEngine> createEngine(const std::shared_ptr<nio::ConnectRequestFuture>&) override {
        pump = std::make_shared<Pump>(executor);
        return pump;
    }
    BenchExecutor executor;
    // Set by createEngine, so that runEngine can wait on the same pump that the engine drives. The
    // pump refers to executor above, which must outlive it.
    std::shared_ptr<Pump> pump;
};

// kTotal is 1024 MiB, so a transfer of 0.5 s with 2 s of CPU gives 2048 MiB/s and about 1.95 CPU
// ms per MiB.
void report(benchmark::State& state, double seconds, double cpu) {
    const double mib = static_cast<double>(kTotal) / (1 << 20);
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(kTotal);
    state.counters["MiB_per_s"] = mib / seconds;
    state.counters["cpu_ms_per_MiB"] = cpu * 1000 / mib;
}

// One plain transfer; returns seconds and CPU seconds.
std::pair<double, double> runPlain() {
    {
        EchoPeer peer;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        double cpu0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        // Writing needs its own thread: the peer stops receiving while its echo cannot be sent, so
        // one thread sending everything before reading would block for good once the socket
        // buffers were full.
        std::thread writer([fd] {
            std::vector<char> buf(69632, 'x');
            std::int64_t sent = 0;
            while (sent < kTotal) {
                ssize_t n = ::send(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), kTotal - sent)),
                                   MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
            }
        });
        std::vector<char> buf(69632);
        std::int64_t got = 0;
        while (got < kTotal) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += n;
        }
        writer.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpuSeconds() - cpu0;
        ::close(fd);
        return {seconds, cpu};
    }
}

void BM_PlainBlockingSocket(benchmark::State& state) {
    for (auto _ : state) {
        auto [seconds, cpu] = runPlain();
        report(state, seconds, cpu);
        plainMiBps = static_cast<double>(kTotal) / (1 << 20) / seconds;
    }
}

// One engine transfer; returns seconds and CPU seconds (negative seconds: closed early).
std::pair<double, double> runEngine(nio::SshEngine& engine) {
    EchoPeer peer;
    auto ctx = std::make_shared<PumpContext>();
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    // The clock is already running, so setting up the connection counts here, while runPlain
    // connects before it starts its clock.
    engine.connect("127.0.0.1", peer.port(), ctx, 5000);
    ctx->pump->wait();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    bool complete = ctx->pump->received() >= kTotal;
    // Runs after the readings, so closing is not timed, and before the peer's destructor, which
    // joins a thread that waits for this close.
    ctx->pump->close();
    return {complete ? seconds : -1, cpu};
}

void BM_EngineConnection(benchmark::State& state) {
    auto engine = std::make_shared<nio::SshEngine>();
    // One engine serves all iterations; its startup and shutdown stay outside the measured time.
    engine->startup({});
    for (auto _ : state) {
        auto [seconds, cpu] = runEngine(*engine);
        if (seconds < 0) {
            state.SkipWithError("the connection closed early");
            break;
        }
        report(state, seconds, cpu);
        if (plainMiBps > 0) state.counters["ratio_to_plain"] = static_cast<double>(kTotal) / (1 << 20) / seconds / plainMiBps;
    }
    engine->shutdownNow(false, 0);
}

// Five alternating pairs, so that a busy machine slows both sides alike; reports the medians
// and the ratio of the median throughputs.
void BM_EngineVersusPlainMedian(benchmark::State& state) {
    auto engine = std::make_shared<nio::SshEngine>();
    engine->startup({});
    for (auto _ : state) {
        std::vector<double> plain, eng, plainCpu, engCpu;
        for (int i = 0; i < 5; ++i) {
            auto [ps, pc] = runPlain();
            auto [es, ec] = runEngine(*engine);
            // This break leaves only the loop over pairs; the size check after it ends the
            // benchmark loop, so no median is taken from fewer than five pairs.
            if (es < 0) {
                state.SkipWithError("the connection closed early");
                break;
            }
            plain.push_back(ps);
            plainCpu.push_back(pc);
            eng.push_back(es);
            engCpu.push_back(ec);
        }
        if (eng.size() < 5) break;
        // Takes a copy, so sorting leaves the caller's order alone; with five values it returns
        // the third smallest.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double mib = static_cast<double>(kTotal) / (1 << 20);
        state.SetIterationTime(median(eng));
        state.counters["engine_MiB_per_s"] = mib / median(eng);
        state.counters["plain_MiB_per_s"] = mib / median(plain);
        state.counters["engine_cpu_ms_per_MiB"] = median(engCpu) * 1000 / mib;
        state.counters["plain_cpu_ms_per_MiB"] = median(plainCpu) * 1000 / mib;
        // Both sides move the same amount, so the throughput ratio is the inverse ratio of the
        // times: plain 0.5 s and engine 0.625 s give 0.8, and a value above 1 means the engine was
        // faster.
        state.counters["ratio"] = median(plain) / median(eng);
    }
    engine->shutdownNow(false, 0);
}

}  // namespace

// Manual time makes the library use the value from SetIterationTime, leaving out the setup and
// teardown of peers. This benchmark is registered first because the next one reads plainMiBps.
BENCHMARK(BM_PlainBlockingSocket)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineVersusPlainMedian)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
