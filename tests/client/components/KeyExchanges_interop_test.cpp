// Every key-exchange method against a real server on loopback, each offered alone, with a re-key on
// the same connection: sshd for the methods it has, asyncssh for the groups 15 and 17 and the RSA
// methods, on ten connections each (twenty exchanges) so that a fault in the form of K would show.
#include <gtest/gtest.h>

#include "client/ClientFixtures.h"
#include "support/AsyncsshPeer.h"
#include "support/Peers.h"
#include "support/Require.h"
#include "support/ScopedProperties.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::test {
namespace {

using common::EventCodes;

std::string testName(const std::string& method) {
    std::string n = method;
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

// A context that offers only the method, re-keys after 100 packets and records the events.
std::shared_ptr<client::SshClientContext> onlyMethod(const std::string& method, const std::shared_ptr<EventRecorder>& events) {
    auto context = acceptingContext();
    context->setConnectionListener(events);
    context->setPreferredKeyExchange(context->supportedKeyExchanges().order({method}));
    context->setKeyExchangePacketLimit(100);
    return context;
}

// The first key exchange with the method, then a re-key that the client starts (the packets beyond
// the limit stay far below the next one, so no further re-key runs into the close).
void exchangeAndReKey(client::SshClient& c, EventRecorder& events, const std::string& method) {
    ASSERT_TRUE(c.isConnected());
    ASSERT_TRUE(events.waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 1));
    EXPECT_EQ(events.attribute("USING_KEY_EXCHANGE"), method);
    auto transport = c.getConnection()->getTransport();
    for (int j = 0; j < 110; ++j) transport->postMessage(std::make_shared<IgnoreMessage>());
    ASSERT_TRUE(events.waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 2)) << "the re-key did not complete";
    EXPECT_EQ(events.attribute("USING_KEY_EXCHANGE"), method);
    EXPECT_TRUE(c.isConnected());
    c.close();
}

struct SshdCase {
    std::string method;
    bool ownArithmetic = false;
};
void PrintTo(const SshdCase& c, std::ostream* os) { *os << c.method << (c.ownArithmetic ? " (own arithmetic)" : ""); }

class SshdKeyExchange : public ::testing::TestWithParam<SshdCase> {};

TEST_P(SshdKeyExchange, CompletesAndReKeys) {
    const auto& param = GetParam();
    ScopedProperties properties;
    if (param.ownArithmetic) properties.set("mirvane.dhBypassVask", "true");
    SshdPeer sshd(SshdOptions{{"KexAlgorithms " + param.method}, {}});
    TempDir dir;
    const auto key = makeKey(dir, "ed25519");
    sshd.authorizeKey(key.publicLine);
    auto events = std::make_shared<EventRecorder>();
    auto c = connectTo(sshd.port(), onlyMethod(param.method, events), currentUserName(), {key.pair});
    ASSERT_TRUE(c->isAuthenticated()) << sshd.log();
    exchangeAndReKey(*c, *events, param.method);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SshdKeyExchange,
    ::testing::Values(SshdCase{"ecdh-sha2-nistp256"}, SshdCase{"ecdh-sha2-nistp384"}, SshdCase{"ecdh-sha2-nistp521"},
                      SshdCase{"diffie-hellman-group1-sha1"}, SshdCase{"diffie-hellman-group14-sha1"},
                      SshdCase{"diffie-hellman-group14-sha256"}, SshdCase{"diffie-hellman-group16-sha512"},
                      SshdCase{"diffie-hellman-group18-sha512"}, SshdCase{"diffie-hellman-group-exchange-sha1"},
                      SshdCase{"diffie-hellman-group-exchange-sha256"},
                      SshdCase{"diffie-hellman-group-exchange-sha256", true}),
    [](const auto& info) { return testName(info.param.method) + (info.param.ownArithmetic ? "_own_arithmetic" : ""); });

TEST(SshdKeyExchange, GroupExchangeTakesTheLargerGroupItAsksFor) {
    SshdPeer sshd(SshdOptions{{"KexAlgorithms diffie-hellman-group-exchange-sha256"}, {}});
    auto events = std::make_shared<EventRecorder>();
    auto context = onlyMethod("diffie-hellman-group-exchange-sha256", events);
    context->setMinDHGroupExchangeKeySize(3072);
    context->setPreferredDHGroupExchangeKeySize(3072);
    context->setMaxDHGroupExchangeKeySize(4096);
    auto c = connectTo(sshd.port(), context);
    ASSERT_TRUE(c->isConnected()) << sshd.log();
    EXPECT_TRUE(events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 1));
    c->close();
}

class AsyncsshKeyExchange : public ::testing::TestWithParam<std::string> {};

TEST_P(AsyncsshKeyExchange, TwentyExchangesOnTenConnections) {
    QUORLIN_REQUIRE(AsyncsshPeer::available(), "python3-asyncssh");
    const std::string method = GetParam();
    AsyncsshOptions options;
    options.config = {{"kex_algs", {method}}, {"auth", nlohmann::json::array()}, {"quick_kex", true}};
    AsyncsshPeer server(options);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        auto events = std::make_shared<EventRecorder>();
        auto c = connectTo(server.port(), onlyMethod(method, events));
        ASSERT_TRUE(c->isAuthenticated()) << server.log();
        exchangeAndReKey(*c, *events, method);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, AsyncsshKeyExchange,
                         ::testing::Values("diffie-hellman-group15-sha512", "diffie-hellman-group17-sha512",
                                           "rsa1024-sha1", "rsa2048-sha256"),
                         [](const auto& info) { return testName(info.param); });

}  // namespace
}  // namespace quorlin::test
