// Handshakes through real proxies, each proven by reading the test sshd's identification line
// through the tunnel.
#include <gtest/gtest.h>

#include "common/util/Exceptions.h"
#include "nio/ProxyHandshakes.h"
#include "nio/ProxyPeers.h"
#include "nio/TestContext.h"

using namespace quorlin;
using namespace quorlin::nio;
using namespace quorlin::test;
using common::ProxyType;

namespace {

// Runs the handshake of the context's type toward the sshd and returns the first line that
// comes through the tunnel.
std::string bannerThrough(const TestContext& ctx, int sshdPort) {
    auto ch = SocketChannel::open();
    // The connection goes to the proxy; the sshd's address appears only in the handshake request
    // below.
    ch->connect(ctx.getProxyHostname(), ctx.getProxyPort(), 5000);
    ch->setIoTimeout(10000);
    // Bytes the HTTP handshake read beyond the end of the response head. They are already part of
    // the tunnel, so the line has to start with them or its beginning would be lost.
    std::vector<std::uint8_t> got;
    switch (ctx.getProxyType()) {
        case ProxyType::HTTP: got = ProxyHandshakes::sendHTTPProxyRequest(*ch, ctx, std::string("127.0.0.1"), sshdPort); break;
        case ProxyType::SOCKS5: ProxyHandshakes::sendSOCKS5ProxyRequest(*ch, ctx, "127.0.0.1", sshdPort); break;
        case ProxyType::SOCKS4: ProxyHandshakes::sendSOCKS4ProxyRequest(*ch, ctx, "127.0.0.1", sshdPort); break;
        case ProxyType::NONE: break;
    }
    std::string line(got.begin(), got.end());
    // The leftover bytes may already hold the whole line, in which case nothing more is read.
    while (line.find('\n') == std::string::npos) {
        std::uint8_t b[256];
        long n = ch->read(b, sizeof b);
        // A negative count ends the loop with whatever has arrived, so a tunnel that closes early
        // gives a short or empty string, not an exception.
        if (n < 0) break;
        line.append(reinterpret_cast<char*>(b), static_cast<std::size_t>(n));
    }
    // Without a newline, find gives npos and the whole text is returned. A carriage return before
    // the newline stays in the result.
    return line.substr(0, line.find('\n'));
}

// Returns the message of the IOException raised on the way to the banner. A missing message
// becomes "", which stays distinct from "<no error>"; exceptions of other types pass through and
// fail the test.
std::string errorOf(const TestContext& ctx, int sshdPort) {
    try {
        bannerThrough(ctx, sshdPort);
    } catch (const common::IOException& e) {
        return e.getMessage().value_or("");
    }
    return "<no error>";
}

}  // namespace

// Shares one sshd among the tests of this suite: it is started before the first of them and
// deleted after the last, while each test creates its own proxies.
class ProxyInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sshd_ = new SshdPeer(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }
    static SshdPeer* sshd_;
};
SshdPeer* ProxyInterop::sshd_ = nullptr;

TEST_F(ProxyInterop, HttpConnectThroughTinyproxy) {
    TinyproxyPeer open;
    // The context is a temporary that lives until the end of the full expression, so the reference
    // passed on stays valid for the whole handshake. Eight characters are compared because
    // "SSH-2.0-" is that long and the software name after it varies.
    EXPECT_EQ(bannerThrough(*TestContext::viaProxy(ProxyType::HTTP, open.port()), sshd_->port()).substr(0, 8), "SSH-2.0-");

    TinyproxyPeer guarded("alice", "s3cret");
    EXPECT_EQ(bannerThrough(*TestContext::viaProxy(ProxyType::HTTP, guarded.port(), "alice", "s3cret"), sshd_->port())
                  .substr(0, 8),
              "SSH-2.0-");
    // Without credentials the proxy answers 407, and its status line is quoted at the end of our
    // message.
    EXPECT_EQ(errorOf(*TestContext::viaProxy(ProxyType::HTTP, guarded.port()), sshd_->port()),
              "Invalid HTTP proxy response! HTTP/1.0 407 Proxy Authentication Required");
    // Wrong credentials: tinyproxy answers 401.
    EXPECT_EQ(errorOf(*TestContext::viaProxy(ProxyType::HTTP, guarded.port(), "alice", "wrong"), sshd_->port()),
              "Invalid HTTP proxy response! HTTP/1.0 401 Unauthorized");
}

TEST_F(ProxyInterop, Socks5ThroughMicrosocks) {
    MicrosocksPeer open;
    EXPECT_EQ(bannerThrough(*TestContext::viaProxy(ProxyType::SOCKS5, open.port()), sshd_->port()).substr(0, 8),
              "SSH-2.0-");

    MicrosocksPeer guarded("alice", "s3cret");
    EXPECT_EQ(bannerThrough(*TestContext::viaProxy(ProxyType::SOCKS5, guarded.port(), "alice", "s3cret"), sshd_->port())
                  .substr(0, 8),
              "SSH-2.0-");
    // Here the proxy turns down the credentials it was sent, while in the next check there are
    // none to send.
    EXPECT_EQ(errorOf(*TestContext::viaProxy(ProxyType::SOCKS5, guarded.port(), "alice", "wrong"), sshd_->port()),
              "SOCKS5 server refused our user name and password");
    // The greeting offers user/password even when no user is configured, so the proxy can choose
    // it; the handshake then fails on our side.
    EXPECT_EQ(errorOf(*TestContext::viaProxy(ProxyType::SOCKS5, guarded.port()), sshd_->port()),
              "SOCKS5 server requires a user name and password");
    // A target nobody listens on: the proxy's refusal comes through as its reply text.
    ClosedPort closed;
    // The compared text is exactly 40 characters long. Cutting there leaves out the reason, so the
    // check does not depend on which reply code the proxy picks.
    EXPECT_EQ(errorOf(*TestContext::viaProxy(ProxyType::SOCKS5, open.port()), closed.port()).substr(0, 40),
              "SOCKS5 server unable to connect, reason:");
}

TEST_F(ProxyInterop, Socks4AndSocks5ThroughSshDynamicForward) {
    // The sshd plays two parts here: ssh logs in to it to provide the proxy, and the tunnel then
    // leads back to its own port.
    SshDynamicForwardPeer forward(*sshd_);
    EXPECT_EQ(bannerThrough(*TestContext::viaProxy(ProxyType::SOCKS5, forward.port()), sshd_->port()).substr(0, 8),
              "SSH-2.0-");
    // The user name only fills the user id field of the SOCKS4 request; the tunnel is expected to
    // open with an arbitrary one.
    EXPECT_EQ(bannerThrough(*TestContext::viaProxy(ProxyType::SOCKS4, forward.port(), "anyone"), sshd_->port())
                  .substr(0, 8),
              "SSH-2.0-");
}

#include "nio/EngineFixtures.h"

namespace {

// Connects through the engine with the context's proxy and returns the first line the line
// protocol receives.
std::string engineBanner(common::ProxyType type, int proxyPort, int sshdPort, std::optional<std::string> user = {},
                         std::optional<std::string> password = {}) {
    auto engine = std::make_shared<SshEngine>();
    engine->startup({});
    auto ctx = std::make_shared<LineContext>();
    ctx->setProxyType(type);
    ctx->setProxyHostname("127.0.0.1");
    ctx->setProxyPort(proxyPort);
    ctx->setProxyUsername(std::move(user));
    ctx->setProxyPassword(std::move(password));
    std::string line;
    try {
        // The engine is given the sshd as its target and learns of the proxy only through the
        // context, so the context must be filled in before this call.
        auto future = engine->connect("127.0.0.1", sshdPort, ctx, 10000);
        // The future names the target, not the proxy: the host key is checked against it.
        EXPECT_EQ(future->getHost(), "127.0.0.1");
        EXPECT_EQ(future->getPort(), sshdPort);
        auto client = ctx->client(0);
        // If no line comes within ten seconds, the result stays empty and the caller's comparison
        // fails. The first line is taken only after the wait has confirmed that there is one.
        if (client->waitFor([](const auto& l) { return !l.empty(); }, std::chrono::seconds(10))) line = client->lines()[0];
    } catch (...) {
        // The failing path needs the shutdown too: the caller compares descriptor counts after the
        // exception, and a running engine could still hold some.
        engine->shutdownNow(false, 0);
        throw;
    }
    engine->shutdownNow(false, 0);
    return line;
}

}  // namespace

TEST_F(ProxyInterop, EngineConnectsThroughEveryProxyKind) {
    TinyproxyPeer http;
    TinyproxyPeer httpAuth("alice", "s3cret");
    MicrosocksPeer socks;
    MicrosocksPeer socksAuth("alice", "s3cret");
    // The proxies are all started before descriptors are counted, so their own descriptors weigh
    // the same on both sides of the comparison.
    SshDynamicForwardPeer forward(*sshd_);
    EXPECT_EQ(engineBanner(ProxyType::HTTP, http.port(), sshd_->port()).substr(0, 8), "SSH-2.0-");
    EXPECT_EQ(engineBanner(ProxyType::HTTP, httpAuth.port(), sshd_->port(), "alice", "s3cret").substr(0, 8), "SSH-2.0-");
    EXPECT_EQ(engineBanner(ProxyType::SOCKS5, socks.port(), sshd_->port()).substr(0, 8), "SSH-2.0-");
    EXPECT_EQ(engineBanner(ProxyType::SOCKS5, socksAuth.port(), sshd_->port(), "alice", "s3cret").substr(0, 8),
              "SSH-2.0-");
    EXPECT_EQ(engineBanner(ProxyType::SOCKS5, forward.port(), sshd_->port()).substr(0, 8), "SSH-2.0-");
    EXPECT_EQ(engineBanner(ProxyType::SOCKS4, forward.port(), sshd_->port()).substr(0, 8), "SSH-2.0-");
    // A refusal reaches the caller of connect, and no descriptor is left behind.
    const int fds = openDescriptorCount();
    // This proxy demands credentials and gets none, so the handshake fails inside connect and the
    // exception has to travel through engineBanner.
    EXPECT_THROW(engineBanner(ProxyType::HTTP, httpAuth.port(), sshd_->port()), common::IOException);
    EXPECT_EQ(openDescriptorCount(), fds);
}
