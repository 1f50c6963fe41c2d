// Blocking connects of the engine's socket channel: Unix-domain connects against listeners made
// in the test, and the time-outs of both kinds of connect while signals interrupt the wait.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/util/Exceptions.h"
#include "nio/Channels.h"
#include "support/Net.h"
#include "support/TempDir.h"

using namespace quorlin;
using namespace quorlin::nio;
using quorlin::test::TempDir;

namespace {

// A Unix-domain socket bound at a path, listening with the given backlog unless it is negative.
struct UnixListener {
    int fd = -1;
    UnixListener(const std::string& path, int backlog) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.data(), path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind: " << std::strerror(errno);
        if (backlog >= 0 && ::listen(fd, backlog) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    ~UnixListener() { ::close(fd); }
};

std::string connectError(const std::string& path) {
    try {
        SocketChannel::open()->connectUnix(path, 1000);
    } catch (const common::IOException& e) {
        return e.getMessage().value_or("");
    }
    return "connected";
}

// Connects with `connect` (a fresh channel and a short time-out each time) until one times out,
// keeping the channels that connected: then the listener's queue is full.
std::vector<std::shared_ptr<SocketChannel>> fillQueue(const std::function<void(SocketChannel&)>& connect) {
    std::vector<std::shared_ptr<SocketChannel>> queued;
    for (int i = 0; i < 8; ++i) {
        auto channel = SocketChannel::open();
        try {
            connect(*channel);
        } catch (const common::SocketTimeoutException&) {
            return queued;
        }
        queued.push_back(channel);
    }
    ADD_FAILURE() << "the listener's queue did not fill";
    return queued;
}

// Interrupts the thread that made it with SIGUSR2, whose handler does nothing, every 100 ms until
// it is dropped or `limit` has passed. A blocking call in that thread returns EINTR each time.
class PeriodicSignal {
public:
    explicit PeriodicSignal(std::chrono::milliseconds limit) : target_(pthread_self()) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, &previous_);
        thread_ = std::thread([this, limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            std::unique_lock<std::mutex> lock(mutex_);
            while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; }) &&
                   std::chrono::steady_clock::now() < end) {
                pthread_kill(target_, SIGUSR2);
                ++sent_;
            }
        });
    }
    ~PeriodicSignal() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        sigaction(SIGUSR2, &previous_, nullptr);
    }
    int sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    pthread_t target_;
    struct sigaction previous_ {};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    int sent_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(UnixSocketChannel, ConnectsBlockingAndCarriesBytesBothWays) {
    TempDir dir;
    const std::string path = dir.file("s.sock");
    UnixListener listener(path, 4);
    auto channel = SocketChannel::open();
    channel->connectUnix(path, 1000);
    EXPECT_TRUE(channel->isConnected());
    EXPECT_TRUE(channel->isBlocking());
    EXPECT_EQ(channel->getConnectAddress().host, path);

    int peer = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::uint8_t out[] = {1, 2, 3};
    channel->writeFully(out, sizeof out);
    std::uint8_t got[3] = {};
    ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 3);
    EXPECT_EQ(std::memcmp(got, out, 3), 0);
    ASSERT_EQ(::send(peer, "xy", 2, 0), 2);
    std::uint8_t in[2] = {};
    ASSERT_TRUE(channel->readFully(in, 2));
    EXPECT_EQ(in[0], 'x');
    ::close(peer);
    EXPECT_EQ(channel->read(in, 1), -1);
    EXPECT_THROW(channel->connectUnix(path, 1000), common::IllegalStateException);
}

TEST(UnixSocketChannel, RefusedPathsNameTheReason) {
    TempDir dir;
    EXPECT_NE(connectError(dir.file("missing.sock")).find("No such file or directory"), std::string::npos);
    EXPECT_NE(connectError(dir.file("missing.sock")).find(dir.file("missing.sock")), std::string::npos);
    // Bound but not listening: nobody takes the connection.
    UnixListener bound(dir.file("bound.sock"), -1);
    EXPECT_NE(connectError(dir.file("bound.sock")).find("Connection refused"), std::string::npos);
    EXPECT_EQ(connectError(""), "Connect to a Unix-domain socket needs a path");
    EXPECT_EQ(connectError(std::string("a\0b", 3)), "Unix-domain socket path holds a NUL byte");
    EXPECT_NE(connectError("/" + std::string(107, 'x')).find("is too long (108 bytes, at most 107)"), std::string::npos);
    EXPECT_THROW(SocketChannel::open()->connectUnix(dir.file("x"), -1), common::IllegalArgumentException);
}

TEST(UnixSocketChannel, ConnectToAFullListenerTimesOut) {
    TempDir dir;
    const std::string path = dir.file("full.sock");
    UnixListener listener(path, 0);
    // Nobody accepts: once the queue is full, further connects wait for room.
    auto start = std::chrono::steady_clock::now();
    auto queued = fillQueue([&](SocketChannel& c) { c.connectUnix(path, 200); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SocketChannelConnect, SignalsDoNotRestartTheTimeOut) {
    // Signals keep coming for 3 s; a connect whose time-out started again after each one would
    // wait until they stop.
    TempDir dir;
    const std::string path = dir.file("full.sock");
    UnixListener unixListener(path, 0);
    int port = 0;
    const int tcpListener = quorlin::test::listenOnLoopback(port, 0);
    struct Case {
        const char* name;
        std::function<void(SocketChannel&, std::int32_t)> connect;
    };
    const Case cases[] = {
        {"unix", [&](SocketChannel& c, std::int32_t timeoutMs) { c.connectUnix(path, timeoutMs); }},
        {"tcp", [&](SocketChannel& c, std::int32_t timeoutMs) { c.connect("127.0.0.1", port, timeoutMs); }},
    };
    for (const auto& [name, connect] : cases) {
        SCOPED_TRACE(name);
        auto queued = fillQueue([&](SocketChannel& c) { connect(c, 100); });
        PeriodicSignal signals(std::chrono::seconds(3));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(connect(*SocketChannel::open(), 400), common::SocketTimeoutException);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(350));
        EXPECT_LT(took, std::chrono::milliseconds(2000));
        EXPECT_GE(signals.sent(), 2);
    }
    ::close(tcpListener);
}
