// The response parser on what a real HTTP CONNECT proxy answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/net/HttpHeader.h"
#include "common/util/Base64.h"
#include "nio/ProxyPeers.h"

using namespace quorlin::common;
using namespace quorlin::test;

namespace {

// Reads from the socket until `until` appears in what was received or the peer closes.
std::string readUntil(int fd, const std::string& until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

HttpResponse parse(const std::string& bytes, std::string& after) {
    auto buf = ByteBuffer::wrap(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    HttpResponse r;
    r.process(buf);
    auto v = buf.toByteArray();
    after.assign(v.begin(), v.end());
    return r;
}

// A listener that greets each connection with one line, like an SSH server.
class GreetingServer {
public:
    GreetingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                send(c, "GREETING-1.0\r\n", 14, MSG_NOSIGNAL);
                char b[16];
                recv(c, b, sizeof b, 0);
                close(c);
            }
        });
    }
    ~GreetingServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(HttpResponseInterop, TinyproxyAnswersParse) {
    GreetingServer target;
    TinyproxyPeer open;
    TinyproxyPeer guarded("alice", "s3cret");
    const std::string target1 = "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.0\r\n";

    {  // Tunnel open: the head parses and the target's first bytes stay after it.
        auto s = TestSocket::connectLoopback(open.port());
        s.writeAll(target1 + "\r\n");
        std::string after;
        auto r = parse(readUntil(s.fd(), "GREETING-1.0\r\n"), after);
        EXPECT_EQ(r.getStatus(), 200) << *r.getStartLine();
        EXPECT_EQ(r.getVersion().substr(0, 5), "HTTP/");
        EXPECT_EQ(after, "GREETING-1.0\r\n");
    }
    {  // No credentials: 407 with its fields; the HTML body is left unread.
        auto s = TestSocket::connectLoopback(guarded.port());
        s.writeAll(target1 + "\r\n");
        std::string after;
        auto r = parse(readUntil(s.fd(), "</html>"), after);
        EXPECT_EQ(r.getStatus(), 407);
        EXPECT_EQ(r.getReason(), "Proxy");
        EXPECT_EQ(r.getHeaderField("Proxy-Authenticate"), "Basic realm=\"Tinyproxy\"");
        EXPECT_EQ(r.getHeaderField("connection"), "close");
        EXPECT_EQ(after.rfind("<?xml", 0), 0u);
    }
    {  // With the credentials of our own request builder the tunnel opens.
        HttpRequest req;
        req.setStartLine("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.0");
        req.setHeaderField("Host", "127.0.0.1");
        req.setBasicAuthentication(std::string("alice"), std::string("s3cret"));
        auto s = TestSocket::connectLoopback(guarded.port());
        s.writeAll(req.toString());
        std::string after;
        auto r = parse(readUntil(s.fd(), "GREETING-1.0\r\n"), after);
        EXPECT_EQ(r.getStatus(), 200);
        EXPECT_EQ(after, "GREETING-1.0\r\n");
    }
    {  // A target that refuses: the proxy's error status comes through.
        ClosedPort closed;
        auto s = TestSocket::connectLoopback(open.port());
        s.writeAll("CONNECT 127.0.0.1:" + std::to_string(closed.port()) + " HTTP/1.0\r\n\r\n");
        std::string after;
        auto r = parse(readUntil(s.fd(), "</html>"), after);
        EXPECT_EQ(r.getStatus(), 500);
    }
    {  // Cut off in the middle of the head: an end-of-data error, not a result.
        auto s = TestSocket::connectLoopback(guarded.port());
        s.writeAll(target1 + "\r\n");
        std::string head = readUntil(s.fd(), "</html>");
        std::string truncated = head.substr(0, head.find("\r\n\r\n") - 3);
        std::string after;
        EXPECT_THROW(parse(truncated, after), EOFException);
    }
}
