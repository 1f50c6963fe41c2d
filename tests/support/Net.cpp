/*
 * Gives tests plain blocking sockets on loopback or Unix-domain paths, and ways to wait until a
 * peer is ready. Ports come from binding to port 0 and asking the kernel which one it chose. Reads
 * poll against one deadline before each recv, so a silent peer ends in an exception and not in a
 * hang. The wait functions try first and check the clock afterwards, so even a zero timeout gets
 * one attempt. Only listensOn avoids connecting: it matches the kernel's socket table against a
 * process's open descriptors.
 */
#include "support/Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorlin::test {
namespace {

// Port and address are stored in network byte order. Port 0 asks bind to pick a free port.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns a descriptor the caller must close, or -1 on any failure, with nothing left open.
int tryConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Works out the remaining time anew on each pass, so interruptions by signals cannot stretch the
// deadline. A hang-up or socket error also makes poll return above zero; the recv that follows
// then reports it.
void waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast to milliseconds truncates, so 0.9 ms left counts as 0 and times out.
        if (left.count() <= 0) throw std::runtime_error("timed out reading from the peer");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return;
        if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
}

}  // namespace

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    auto a = loopback(0);
    socklen_t len = sizeof a;
    // getsockname overwrites the address that asked for port 0 with the one the kernel assigned.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

int listenOnLoopback(int& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    auto a = loopback(0);
    socklen_t len = sizeof a;
    // Listening starts before the port is handed out, so a client can connect before the test
    // calls accept.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(a.sin_port);
    return fd;
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    auto a = loopback(0);
    socklen_t len = sizeof a;
    // Without a listen call, the kernel refuses connections to the bound port. A constructor that
    // throws never reaches its destructor, hence the explicit close below.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

SilentPort::SilentPort() {
    // The base class is complete by now, so its destructor closes the descriptor if this throws.
    if (::listen(fd_, 16) != 0) throw std::runtime_error("cannot listen on a loopback port");
}

TestSocket TestSocket::connectLoopback(int port) {
    int fd = tryConnect(port);
    if (fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    return TestSocket(fd);
}

TestSocket TestSocket::connectUnix(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path the longest accepted path
    // has 107 bytes.
    if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to " + path);
    }
    return TestSocket(fd);
}

// -1 marks the moved-from socket as empty, so the descriptor is closed once, by its new owner.
TestSocket::TestSocket(TestSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

TestSocket::~TestSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void TestSocket::writeAll(const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would end the whole test process. A send may take only part of the data, so the loop
        // goes on from the offset.
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        off += static_cast<size_t>(n);
    }
}

void TestSocket::writeAll(const std::string& data) { writeAll(std::vector<uint8_t>(data.begin(), data.end())); }

std::vector<uint8_t> TestSocket::readExactly(size_t n, std::chrono::milliseconds timeout) {
    // One deadline covers the whole call, however many pieces the data arrives in. For n = 0 the
    // loop is skipped and an empty vector comes back at once.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> out(n);
    size_t off = 0;
    while (off < n) {
        waitReadable(fd_, deadline);
        ssize_t r = ::recv(fd_, out.data() + off, n - off, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        if (r == 0) throw std::runtime_error("the peer closed the connection");
        off += static_cast<size_t>(r);
    }
    return out;
}

std::string TestSocket::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        waitReadable(fd_, deadline);
        char c;
        // Reads one byte at a time, so nothing after the newline is taken from the socket and a
        // later readExactly starts right behind the line.
        ssize_t r = ::recv(fd_, &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        if (r == 0) throw std::runtime_error("the peer closed the connection");
        if (c == '\n') break;
        line.push_back(c);
    }
    // Drops a single carriage return: "abc\r\n" gives "abc", and "\r\n" gives an empty line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int fd = tryConnect(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool waitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            // The temporary socket closes at the end of this statement; the peer sees a connection
            // that opens and ends without data.
            TestSocket::connectUnix(path);
            return true;
        } catch (const std::runtime_error&) {
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool listensOn(pid_t pid, int port) {
    // Inodes of the sockets listening (state 0A) on 127.0.0.1:port, then whether one of them is
    // among the process's open files.
    std::set<std::string> inodes;
    {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);  // header
        char local[32];
        std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // Builds the text that the links in /proc/<pid>/fd show, such as "socket:[12345]", so
            // both sides compare as strings.
            if (localAddr == local && state == "0A") inodes.insert("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    // If the folder cannot be opened, for instance because the process has ended, ec takes the
    // error and the loop has no entries, so the answer is false.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may close between listing and reading its link; such an entry is skipped.
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && inodes.count(target.string())) return true;
    }
    return false;
}

bool waitForPath(const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        struct stat st;
        // lstat does not follow links, so a symbolic link counts even when its target is missing.
        if (::lstat(path.c_str(), &st) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quorlin::test
