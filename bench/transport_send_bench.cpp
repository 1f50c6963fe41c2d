// The transport's outgoing path against sshd: after the login, SSH_MSG_IGNORE packets of a fixed
// size are posted from the caller's thread, at most 64 waiting at a time (as a channel with a
// window would keep them), until the total is written to the socket; sshd reads and drops them.
// What it times is posting, the engine's write event, framing, encryption and the socket write
// of each packet, with nothing of the connection protocol in between.
//
// BM_TransportSend/<payload bytes>/<packets>: MiB/s of payload, and per packet the process CPU
// microseconds, the allocations (operator new) and the context switches of the process, for
// 32 KiB packets (bulk data) and 1 KiB packets (where the per-packet costs outside the cipher
// show). Compare builds in alternating runs (--benchmark_repetitions for more in one).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AllocationCount.h"
#include "client/ClientFixtures.h"
#include "client/SshClient.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/ssh/SshMessage.h"
#include "common/util/ByteBuffer.h"
#include "ssh/SshMessages.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/Payload.h"
#include "ssh/transport/TransportProtocol.h"
#include "support/Peers.h"

using namespace quorlin;

namespace {

constexpr int kInFlight = 64;

long contextSwitches() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_nvcsw + r.ru_nivcsw;
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Server {
    test::TempDir dir;
    test::SshdPeer sshd;
    std::string identity;

    static Server& get() {
        static Server* server = [] {
            auto* s = new Server();
            s->identity = test::makeKey(s->dir, "ed25519").path;
            s->sshd.authorizeKey(test::readTextFile(s->identity + ".pub"));
            return s;
        }();
        return *server;
    }
};

// Counts the packets written and lets the poster wait for room.
struct Window {
    std::mutex lock;
    std::condition_variable changed;
    long sent = 0;
};

class IgnoreData : public common::SshMessage {
public:
    IgnoreData(const std::vector<std::uint8_t>& data, Window& window) : data_(data), window_(window) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(static_cast<std::uint8_t>(ssh::SshMessages::SSH_MSG_IGNORE));
        ssh::payload::putString(buffer, std::span<const std::uint8_t>(data_));
        return true;
    }
    void messageSent(std::int64_t) override {
        {
            std::lock_guard<std::mutex> g(window_.lock);
            ++window_.sent;
        }
        window_.changed.notify_one();
    }

private:
    const std::vector<std::uint8_t>& data_;
    Window& window_;
};

common::SshKeyPair identityKey(const std::string& path) {
    const std::string text = test::readTextFile(path);
    return common::SshPrivateKeyFileFactory::parse(std::vector<std::uint8_t>(text.begin(), text.end()))
        ->toKeyPair(std::nullopt);
}

void BM_TransportSend(benchmark::State& state) {
    const auto payload = static_cast<std::size_t>(state.range(0));
    const long packets = static_cast<long>(state.range(1));
    auto& server = Server::get();
    auto context = test::acceptingContext();
    context->setPreferredCipherCS("aes128-gcm@openssh.com");
    context->setPreferredCipherSC("aes128-gcm@openssh.com");
    auto client = test::connectTo(server.sshd.port(), context, test::currentUserName(), {identityKey(server.identity)});
    auto transport = client->getConnection()->getTransport();
    const std::vector<std::uint8_t> data(payload, 0x5a);
    for (auto _ : state) {
        Window window;
        std::vector<std::shared_ptr<IgnoreData>> messages;
        messages.reserve(static_cast<std::size_t>(packets));
        for (long i = 0; i < packets; ++i) messages.push_back(std::make_shared<IgnoreData>(data, window));
        const long allocs0 = bench::allocations.load();
        const long switches0 = contextSwitches();
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        bool stalled = false;
        for (long i = 0; i < packets && !stalled; ++i) {
            {
                std::unique_lock<std::mutex> g(window.lock);
                stalled = !window.changed.wait_for(g, std::chrono::seconds(20), [&] { return i - window.sent < kInFlight; });
            }
            transport->postMessage(std::move(messages[static_cast<std::size_t>(i)]));
        }
        {
            std::unique_lock<std::mutex> g(window.lock);
            stalled = stalled || !window.changed.wait_for(g, std::chrono::seconds(20), [&] { return window.sent == packets; });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpuSeconds() - cpu0;
        const long allocs = bench::allocations.load() - allocs0;
        const long switches = contextSwitches() - switches0;
        if (stalled) {
            state.SkipWithError("the packets were not all written");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["MiB_per_s"] = static_cast<double>(payload) * static_cast<double>(packets) / (1 << 20) / seconds;
        state.counters["cpu_us_per_packet"] = cpu * 1e6 / static_cast<double>(packets);
        state.counters["allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(packets);
        state.counters["switches_per_packet"] = static_cast<double>(switches) / static_cast<double>(packets);
    }
    client->close();
}

BENCHMARK(BM_TransportSend)
    ->Args({32768, 16384})
    ->Args({1024, 65536})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
