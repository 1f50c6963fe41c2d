// Handshakes against scripted proxies: the exact bytes sent, each refusal text, and the
// hardening of what is sent and read.
#include <gtest/gtest.h>

#include "common/BuildConfig.h"
#include "common/util/Exceptions.h"
#include "nio/PomVersion.h"
#include "nio/ProxyHandshakes.h"
#include "nio/ScriptedPeer.h"
#include "nio/TestContext.h"
#include "support/Errors.h"

using namespace quorlin;
using namespace quorlin::nio;
using quorlin::test::ScriptedPeer;
using quorlin::test::TestContext;
using common::ProxyType;

namespace {

std::shared_ptr<SocketChannel> connectTo(int port) {
    auto ch = SocketChannel::open();
    ch->connect("127.0.0.1", port, 5000);
    return ch;
}

// Builds a string from byte values. Taking ints allows values such as 255 beside character
// literals, and zero bytes are kept where a plain C string would end.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// The message of the I/O error a handshake raises, or "<no error>".
template <typename F>
std::string errorOf(F&& f) {
    return test::messageOf<common::IOException>(std::forward<F>(f));
}

const std::string kGranted5 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 22});

}  // namespace

TEST(Socks5Handshake, ExactRequestAndReplyVariants) {
    struct Case {
        std::string name;
        std::vector<ScriptedPeer::Step> script;
        std::string error;  // empty: success
    };
    // The expected connect request: version 5, command 1 (connect), a reserved byte, address type
    // 3 (name), length 7, the name and the port. That makes 5 + 7 + 2 = 14 bytes.
    const std::string connect7 = bytes({5, 1, 0, 3, 7}) + "abcdefg" + bytes({0, 22});
    // Each step gives the number of request bytes the peer reads before it replies: 4 for the
    // greeting, then 14 for the connect request. The refusals stop after four bytes and the peer
    // then closes, so the handshake must report the status without waiting for an address. "short
    // port" holds back the last port byte.
    const std::vector<Case> cases = {
        {"ipv4 bound address", {{4, bytes({5, 0})}, {connect7.size(), kGranted5}}, ""},
        {"name bound address", {{4, bytes({5, 0})}, {connect7.size(), bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1})}}, ""},
        {"method 255", {{4, bytes({5, 255})}}, "SOCKS5 server does not support our authentication methods"},
        {"bad version", {{4, bytes({4, 0})}}, "Invalid response from SOCKS5 server (4) 127.0.0.1:"},
        {"status 5", {{4, bytes({5, 0})}, {connect7.size(), bytes({5, 5, 0, 1})}},
         "SOCKS5 server unable to connect, reason: Connection refused"},
        {"status 9", {{4, bytes({5, 0})}, {connect7.size(), bytes({5, 9, 0, 1})}},
         "SOCKS5 server unable to connect, reason: 9"},
        {"ipv6 bound address",
         {{4, bytes({5, 0})}, {connect7.size(), bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 22}) + "X"}},
         ""},
        {"unknown address type", {{4, bytes({5, 0})}, {connect7.size(), bytes({5, 0, 0, 5})}},
         "SOCKS5 gave unsupported address type: 5"},
        {"closed after greeting", {{4, ""}}, "Socket disconnected whilst expecting data"},
        {"short port", {{4, bytes({5, 0})}, {connect7.size(), bytes({5, 0, 0, 1, 1, 2, 3, 4, 0})}},
         "SOCKS5 error reading port"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.script);
        auto ctx = TestContext::viaProxy(ProxyType::SOCKS5, peer.port());
        auto ch = connectTo(peer.port());
        // The host goes to the proxy as a name and is not resolved on this side.
        std::string err = errorOf([&] { ProxyHandshakes::sendSOCKS5ProxyRequest(*ch, *ctx, "abcdefg", 22); });
        if (c.error.empty()) {
            EXPECT_EQ(err, "<no error>") << c.name;
            // The whole bound address was read: what follows is the tunnel's first byte.
            if (c.name == "ipv6 bound address") {
                // The address is 16 bytes (fifteen zeros and a 1), followed by the port bytes 0
                // and 22. Reading one byte too few would return 22 here, and one too many would
                // swallow the X.
                EXPECT_EQ(ProxyHandshakes::readByte(*ch), 'X');
            }
        } else {
            // Only the beginning is compared, since the "bad version" message goes on with the
            // peer's port, which changes from run to run.
            EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.name;
        }
        ch->close();
        if (c.name == "ipv4 bound address") {
            // The greeting offers two methods, 0 (no authentication) and 2 (user/password),
            // although this context has no user. The peer stores bytes before it replies, so both
            // requests are there once the handshake has succeeded.
            EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2}) + connect7);
        }
    }
}

TEST(Socks5Handshake, UserPasswordSubNegotiation) {
    const std::string connect = bytes({5, 1, 0, 3, 1, 'h', 0, 22});
    // The sub-negotiation has its own version, 1, and puts a length byte before each text: 1 + 1 +
    // 5 + 1 + 6 = 14 bytes.
    const std::string auth = bytes({1, 5}) + "alice" + bytes({6}) + "s3cret";
    {
        // The peer picks method 2, accepts the credentials with status 0, and only then expects
        // the connect request.
        ScriptedPeer peer({{4, bytes({5, 2})}, {auth.size(), bytes({1, 0})}, {connect.size(), kGranted5}});
        auto ctx = TestContext::viaProxy(ProxyType::SOCKS5, peer.port(), "alice", "s3cret");
        auto ch = connectTo(peer.port());
        ProxyHandshakes::sendSOCKS5ProxyRequest(*ch, *ctx, "h", 22);
        ch->close();
        EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2}) + auth + connect);
    }
    {
        // Status 1 is a refusal. The script ends there, as no connect request may follow.
        ScriptedPeer peer({{4, bytes({5, 2})}, {auth.size(), bytes({1, 1})}});
        auto ctx = TestContext::viaProxy(ProxyType::SOCKS5, peer.port(), "alice", "s3cret");
        auto ch = connectTo(peer.port());
        EXPECT_EQ(errorOf([&] { ProxyHandshakes::sendSOCKS5ProxyRequest(*ch, *ctx, "h", 22); }),
                  "SOCKS5 server refused our user name and password");
    }
    {  // Asked for credentials that were never configured.
        ScriptedPeer peer({{4, bytes({5, 2})}});
        auto ctx = TestContext::viaProxy(ProxyType::SOCKS5, peer.port());
        auto ch = connectTo(peer.port());
        EXPECT_EQ(errorOf([&] { ProxyHandshakes::sendSOCKS5ProxyRequest(*ch, *ctx, "h", 22); }),
                  "SOCKS5 server requires a user name and password");
    }
}

// A SOCKS5 name has a single length byte, so 255 is the longest possible; a length of 256 would be
// narrowed to 0.
TEST(Socks5Handshake, OverlongHostRefusedBeforeSending) {
    // The step would take a first byte without answering, and the false argument makes the peer go
    // on collecting after it, so anything sent by mistake is recorded.
    ScriptedPeer peer({{1, ""}}, false);
    auto ctx = TestContext::viaProxy(ProxyType::SOCKS5, peer.port());
    auto ch = connectTo(peer.port());
    EXPECT_NE(errorOf([&] { ProxyHandshakes::sendSOCKS5ProxyRequest(*ch, *ctx, std::string(256, 'a'), 22); }),
              "<no error>");
    // Closing makes the peer's read return 0, so its thread need not sit out the five-second poll
    // before the destructor can join it.
    ch->close();
    EXPECT_EQ(peer.received(), "");
}

TEST(Socks4Handshake, RequestAndReplies) {
    // SOCKS4 puts the port before the address: 0x1F90 is 31 * 256 + 144 = 8080. The user id
    // follows the address and is ended by a zero byte.
    const std::string request = bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1}) + "bob" + bytes({0});
    struct Case {
        std::string reply;
        std::string error;
    };
    // A reply has eight bytes and the second one is the result, 90 meaning granted. The last case
    // already shows 90 but stops after three bytes, and must not count as success.
    const Case cases[] = {
        {bytes({0, 90, 0, 0, 0, 0, 0, 0}), ""},
        {bytes({0, 91, 0, 0, 0, 0, 0, 0}), "SOCKS4 server unable to connect, reason: Request rejected or failed"},
        {bytes({0, 93, 0, 0, 0, 0, 0, 0}),
         "SOCKS4 server unable to connect, reason: The client program and identd report different user-ids"},
        {bytes({0, 90, 0}), "Socket disconnected whilst expecting data"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer({{request.size(), c.reply}});
        auto ctx = TestContext::viaProxy(ProxyType::SOCKS4, peer.port(), "bob");
        auto ch = connectTo(peer.port());
        std::string err = errorOf([&] { ProxyHandshakes::sendSOCKS4ProxyRequest(*ch, *ctx, "127.0.0.1", 8080); });
        EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error);
        // The request is the same whatever the answer, so it is checked for the failing cases as
        // well.
        EXPECT_EQ(peer.received(), request);
    }
}

TEST(HttpConnectHandshake, RequestHeadAndAnswers) {
    const std::string version = PomVersion::getVersion("mirvane-velmora-common");
    // The version falls back to "DEV_VERSION" when the build sets none, so the test holds for both
    // kinds of build.
    EXPECT_EQ(version, std::string(quorlin::build::kVersion).empty() ? "DEV_VERSION" : quorlin::build::kVersion);
    // The blank line that ends the head is left off, so that a case can add the authorization
    // header first. The cases without one count it as the two extra bytes in head.size() + 2.
    const std::string head = "CONNECT target:22 HTTP/1.0\r\nUser-Agent: MirvaneVelmora/" + version +
                             "\r\nPragma: No-Cache\r\nHost: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n";
    {  // Tunnel bytes in the same packet as the end of the head are kept.
        ScriptedPeer peer({{head.size() + 2, "HTTP/1.0 200 Connection established\r\n\r\nSSH-2.0-x\r\n"}});
        auto ctx = TestContext::viaProxy(ProxyType::HTTP, peer.port(), std::string("  "));  // blank user: no auth
        auto ch = connectTo(peer.port());
        auto rest = ProxyHandshakes::sendHTTPProxyRequest(*ch, *ctx, std::string("target"), 22);
        // The handshake has taken these bytes off the socket, so returning them is the only way
        // the caller can still get them.
        EXPECT_EQ(std::string(rest.begin(), rest.end()), "SSH-2.0-x\r\n");
        EXPECT_EQ(peer.received(), head + "\r\n");
    }
    {
        // The authorization header comes last, directly before the blank line, and is built from
        // the user and password given to the context below.
        const std::string auth = head + "Proxy-Authorization: Basic dTpw\r\n\r\n";
        // This head is complete, so the failure comes from the status alone; the message quotes
        // the status line and leaves out the headers.
        ScriptedPeer peer({{auth.size(), "HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n"}});
        auto ctx = TestContext::viaProxy(ProxyType::HTTP, peer.port(), "u", "p");
        auto ch = connectTo(peer.port());
        EXPECT_EQ(errorOf([&] { ProxyHandshakes::sendHTTPProxyRequest(*ch, *ctx, std::string("target"), 22); }),
                  "Invalid HTTP proxy response! HTTP/1.1 407 Proxy Authentication Required");
        EXPECT_EQ(peer.received(), auth);
    }
    {  // Closed in the middle of the head: the parser's end-of-data error.
        // The header line is complete but the blank line is missing when the peer closes, so a 200
        // status alone does not make the handshake succeed.
        ScriptedPeer peer({{head.size() + 2, "HTTP/1.0 200 OK\r\nX: y\r\n"}});
        auto ctx = TestContext::viaProxy(ProxyType::HTTP, peer.port());
        auto ch = connectTo(peer.port());
        EXPECT_EQ(errorOf([&] { ProxyHandshakes::sendHTTPProxyRequest(*ch, *ctx, std::string("target"), 22); }),
                  "Unexpected EOF whilst reading HTTP Headers");
    }
    {  // A head that never ends fills the buffer and fails instead of reading on.
        // The status line takes 17 bytes, so 5017 bytes arrive against a limit of 4096. The peer
        // keeps the connection open, which means the error must come from the limit and not from
        // the end of the data.
        ScriptedPeer peer({{head.size() + 2, "HTTP/1.0 200 OK\r\n" + std::string(5000, 'x')}}, false);
        auto ctx = TestContext::viaProxy(ProxyType::HTTP, peer.port());
        auto ch = connectTo(peer.port());
        EXPECT_EQ(errorOf([&] { ProxyHandshakes::sendHTTPProxyRequest(*ch, *ctx, std::string("target"), 22); }),
                  "HTTP proxy response head is larger than 4096 bytes");
        ch->close();
    }
}

TEST(HttpConnectHandshake, LineBreaksAndBlanksInRequestTextRefusedBeforeSending) {
    struct Case {
        std::string host;
        std::optional<std::string> user;
    };
    // A line break in the host could add a header of its own, and a space or tab would split the
    // request line into different fields. The last case has a valid host, so there the user name
    // alone must cause the refusal.
    const Case cases[] = {
        {"evil\r\nX-Injected: 1", std::nullopt},
        {"host\n", std::nullopt},
        {"target:22 HTTP/1.0\r\n", std::nullopt},
        {"evil host", std::nullopt},
        {"evil\thost", std::nullopt},
        {"good", std::string("user\r\nX-Injected: 1")},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer({{1, ""}}, false);
        auto ctx = TestContext::viaProxy(ProxyType::HTTP, peer.port(), c.user, std::string("pw"));
        auto ch = connectTo(peer.port());
        // Only the fact that an I/O error is raised matters here; its text is left open.
        EXPECT_NE(errorOf([&] { ProxyHandshakes::sendHTTPProxyRequest(*ch, *ctx, c.host, 22); }), "<no error>");
        ch->close();
        EXPECT_EQ(peer.received(), "");
    }
}

// A port outside 1 to 65535 would be narrowed to 16 bits on the wire (112637 to 47101): every
// handshake refuses it before sending anything.
TEST(ProxyHandshakes, PortsOutsideTheRangeAreRefusedBeforeSending) {
    for (ProxyType type : {ProxyType::HTTP, ProxyType::SOCKS4, ProxyType::SOCKS5}) {
        // 0 and 65536 lie just outside the two ends of the range. Narrowed to 16 bits, -1 would
        // become 65535 and 65536 would become 0.
        for (int port : {0, -1, 65536, 112637}) {
            ScriptedPeer peer({{1, ""}}, false);
            auto ctx = TestContext::viaProxy(type, peer.port());
            auto ch = connectTo(peer.port());
            try {
                if (type == ProxyType::HTTP) ProxyHandshakes::sendHTTPProxyRequest(*ch, *ctx, std::string("target"), port);
                if (type == ProxyType::SOCKS4) ProxyHandshakes::sendSOCKS4ProxyRequest(*ch, *ctx, "127.0.0.1", port);
                if (type == ProxyType::SOCKS5) ProxyHandshakes::sendSOCKS5ProxyRequest(*ch, *ctx, "target", port);
                // Reached only when the handshake accepted the port. It records the failure
                // without leaving the loop, so the remaining combinations still run.
                ADD_FAILURE() << "port " << port << " accepted";
            } catch (const common::IllegalArgumentException& e) {
                // A bad port raises IllegalArgumentException, unlike the I/O errors for bad hosts
                // above. An exception of another type is not caught here and ends the test.
                EXPECT_EQ(e.getMessage(), "Port " + std::to_string(port) + " is out of range (1 to 65535)");
            }
            ch->close();
            EXPECT_EQ(peer.received(), "");
        }
    }
}

TEST(EncodingUtils, Conversions) {
    // An absent text stays absent and does not turn into an empty byte list.
    EXPECT_FALSE(EncodingUtils::getUTF8Bytes(std::nullopt).has_value());
    EXPECT_EQ(*EncodingUtils::getUTF8Bytes(std::string("abc")), (std::vector<std::uint8_t>{97, 98, 99}));
    const std::uint8_t e[] = {0xC3, 0xA9};
    // C3 A9 is a valid two-byte sequence and comes back unchanged.
    EXPECT_EQ(EncodingUtils::getUTF8String(e), "\xc3\xa9");
    const std::uint8_t bad[] = {0xFF};
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, so
    // malformed input gives a marker and not an exception.
    EXPECT_EQ(EncodingUtils::getUTF8String(bad), "\xef\xbf\xbd");
}
