// A loopback server for one connection that follows a script: read a number of bytes, send a
// reply, repeat; then optionally close. Everything it received is kept for the test to check.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::test {

class ScriptedPeer {
public:
    struct Step {
        std::size_t expect;  // bytes to read before replying (0: reply at once)
        std::string reply;
    };

    explicit ScriptedPeer(std::vector<Step> script, bool closeAtEnd = true) : script_(std::move(script)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listenFd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, closeAtEnd] { serve(closeAtEnd); });
    }
    ~ScriptedPeer() {
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
    }
    int port() const { return port_; }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve(bool closeAtEnd) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        int c = ::accept(listenFd_, nullptr, nullptr);
        if (c < 0) return;
        for (const auto& step : script_) {
            std::size_t got = 0;
            while (got < step.expect) {
                char buf[512];
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 5000) <= 0) break;
                ssize_t n = ::recv(c, buf, std::min(sizeof buf, step.expect - got), 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(n));
            }
            if (!step.reply.empty()) ::send(c, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
        }
        if (!closeAtEnd) {
            // Keep the connection until the client is gone, keeping what it sends.
            char buf[512];
            pollfd q{c, POLLIN, 0};
            while (::poll(&q, 1, 3000) > 0) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(c);
    }

    std::vector<Step> script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

}  // namespace quorlin::test
