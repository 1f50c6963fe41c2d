// A scripted agent for one connection on a Unix-domain socket or a loopback TCP port: for each
// reply of its script it reads one request frame and sends the reply's bytes as they are, then
// closes. The requests it read are kept for the test.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::agent::test {

class ScriptedAgent {
public:
    // On a Unix-domain socket at path.
    ScriptedAgent(const std::string& path, std::vector<std::string> replies) : replies_(std::move(replies)) {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        start();
    }
    // On a free loopback TCP port.
    explicit ScriptedAgent(std::vector<std::string> replies) : replies_(std::move(replies)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        start();
    }
    ~ScriptedAgent() {
        ::shutdown(listenFd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listenFd_);
    }
    int port() const { return port_; }
    // The request frames read so far, each without its length field.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Waits (bounded) for the end of the script and the client's next move; true when the
    // client closed the connection.
    bool clientClosed() {
        if (thread_.joinable()) thread_.join();
        return clientClosed_;
    }

private:
    void start() {
        ::listen(listenFd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    bool readExactly(int fd, char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            ssize_t r = ::recv(fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    void serve() {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        int c = ::accept(listenFd_, nullptr, nullptr);
        if (c < 0) return;
        for (const auto& reply : replies_) {
            unsigned char header[4];
            if (!readExactly(c, reinterpret_cast<char*>(header), 4)) break;
            std::size_t len = (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
            std::string body(len, '\0');
            if (len > (1u << 20) || !readExactly(c, body.data(), len)) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(body);
            }
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // Whatever the client sends next, or its end of stream.
        char buf[64];
        pollfd q{c, POLLIN, 0};
        clientClosed_ = ::poll(&q, 1, 5000) > 0 && ::recv(c, buf, sizeof buf, 0) == 0;
        ::close(c);
    }

    std::vector<std::string> replies_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    bool clientClosed_ = false;
};

}  // namespace quorlin::agent::test
