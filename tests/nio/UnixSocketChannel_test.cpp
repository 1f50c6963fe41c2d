// Unix-domain connects of the engine's socket channel, against listeners made in the test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/util/Exceptions.h"
#include "nio/Channels.h"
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
        // The address was zero-filled, so a path shorter than sun_path stays NUL-terminated
        // although its terminator is not copied.
        std::memcpy(a.sun_path, path.data(), path.size());
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // is only recorded and the test runs on.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind: " << std::strerror(errno);
        if (backlog >= 0 && ::listen(fd, backlog) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    ~UnixListener() { ::close(fd); }
};

// Turns the outcome of a connect into text for comparison. Only IOException is caught; an
// exception of an unrelated type reaches the test.
std::string connectError(const std::string& path) {
    try {
        SocketChannel::open()->connectUnix(path, 1000);
    } catch (const common::IOException& e) {
        return e.getMessage().value_or("");
    }
    return "connected";
}

}  // namespace

TEST(UnixSocketChannel, ConnectsBlockingAndCarriesBytesBothWays) {
    TempDir dir;
    const std::string path = dir.file("s.sock");
    UnixListener listener(path, 4);
    auto channel = SocketChannel::open();
    // The kernel queues the connection in the listener's backlog, so this returns before accept is
    // called and one thread can play both sides.
    channel->connectUnix(path, 1000);
    EXPECT_TRUE(channel->isConnected());
    EXPECT_TRUE(channel->isBlocking());
    EXPECT_EQ(channel->getConnectAddress().host, path);

    int peer = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::uint8_t out[] = {1, 2, 3};
    channel->writeFully(out, sizeof out);
    std::uint8_t got[3] = {};
    // A stream may deliver the three bytes in pieces; MSG_WAITALL holds the call until all are
    // there.
    ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 3);
    EXPECT_EQ(std::memcmp(got, out, 3), 0);
    ASSERT_EQ(::send(peer, "xy", 2, 0), 2);
    std::uint8_t in[2] = {};
    ASSERT_TRUE(channel->readFully(in, 2));
    EXPECT_EQ(in[0], 'x');
    ::close(peer);
    // Both bytes sent by the peer have been read, so its close shows as the end of the stream.
    EXPECT_EQ(channel->read(in, 1), -1);
    // The peer's close does not make the channel fresh again: a second connect is still a state
    // error.
    EXPECT_THROW(channel->connectUnix(path, 1000), common::IllegalStateException);
}

TEST(UnixSocketChannel, RefusedPathsNameTheReason) {
    TempDir dir;
    EXPECT_NE(connectError(dir.file("missing.sock")).find("No such file or directory"), std::string::npos);
    EXPECT_NE(connectError(dir.file("missing.sock")).find(dir.file("missing.sock")), std::string::npos);
    // Bound but not listening: nobody takes the connection.
    UnixListener bound(dir.file("bound.sock"), -1);
    // The socket file exists here, so the reason differs from that of the missing path.
    EXPECT_NE(connectError(dir.file("bound.sock")).find("Connection refused"), std::string::npos);
    EXPECT_EQ(connectError(""), "Connect to a Unix-domain socket needs a path");
    // The explicit length keeps the NUL and the b; built from the literal alone, the string would
    // end after the a.
    EXPECT_EQ(connectError(std::string("a\0b", 3)), "Unix-domain socket path holds a NUL byte");
    // One slash and 107 letters make 108 bytes, one more than the longest path accepted.
    EXPECT_NE(connectError("/" + std::string(107, 'x')).find("is too long (108 bytes, at most 107)"), std::string::npos);
    EXPECT_THROW(SocketChannel::open()->connectUnix(dir.file("x"), -1), common::IllegalArgumentException);
}

TEST(UnixSocketChannel, ConnectToAFullListenerTimesOut) {
    TempDir dir;
    const std::string path = dir.file("full.sock");
    UnixListener listener(path, 0);
    // Nobody accepts: once the queue is full, further connects wait for room.
    std::vector<std::shared_ptr<SocketChannel>> queued;
    auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    // How many connects a backlog of 0 admits is up to the kernel, so the loop tries up to eight
    // times and stops at the first time-out.
    for (int i = 0; i < 8 && !timedOut; ++i) {
        auto channel = SocketChannel::open();
        try {
            channel->connectUnix(path, 200);
            queued.push_back(channel);
        } catch (const common::SocketTimeoutException&) {
            timedOut = true;
        }
    }
    EXPECT_TRUE(timedOut);
    // Even eight attempts of 200 ms each come to about 1.6 seconds, so the bound leaves ample
    // slack while catching a connect that ignores its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
