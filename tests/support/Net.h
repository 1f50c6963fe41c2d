// Loopback networking helpers for tests that talk to real peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorlin::test {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int freeLoopbackPort();

// A socket listening on 127.0.0.1 at a port of the system's choice; its descriptor (the caller
// closes it) and, in `port`, the port.
int listenOnLoopback(int& port, int backlog = 4);

// A loopback port that refuses connections for as long as this object lives: it holds a socket
// bound to the port without listening, so no other program can take it meanwhile (which a port
// from freeLoopbackPort, used as "nobody listens here", cannot promise).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

protected:
    int fd_ = -1;

private:
    int port_ = 0;
};

// A loopback port that takes connections and never answers: it listens but never accepts, so the
// kernel completes each connection and keeps what is sent. Dropping it resets those connections.
class SilentPort : public ClosedPort {
public:
    SilentPort();
};

// A connected, blocking socket with per-call timeouts; closed on destruction.
class TestSocket {
public:
    // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
    static TestSocket connectLoopback(int port);
    // Connects to a Unix-domain socket; throws std::runtime_error when it cannot.
    static TestSocket connectUnix(const std::string& path);

    TestSocket(TestSocket&& other) noexcept;
    TestSocket& operator=(TestSocket&& other) noexcept;
    ~TestSocket();

    int fd() const { return fd_; }
    void writeAll(const std::vector<uint8_t>& data);
    void writeAll(const std::string& data);
    // Reads exactly n bytes; throws on end of stream or timeout.
    std::vector<uint8_t> readExactly(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Reads up to and without the next "\n" (a trailing "\r" is dropped too).
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    explicit TestSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// True once something accepts connections on 127.0.0.1:port (tries until the timeout).
bool waitForPort(int port, std::chrono::milliseconds timeout);
// True once something accepts connections on the Unix-domain socket (tries until the timeout).
// The socket file appears at bind, before its owner listens: wait for this, not for the path.
bool waitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout);
// True when process `pid` itself holds a socket listening on 127.0.0.1:port (read from /proc).
// Unlike waitForPort, this tells a peer that bound the port from another program that took the
// same "free" port first.
bool listensOn(pid_t pid, int port);
// True once the path exists (tries until the timeout).
bool waitForPath(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace quorlin::test
