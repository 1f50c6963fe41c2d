// The connection protocol against real servers on loopback: an asyncssh server that opens
// channels of every kind toward the client, sends global requests, pushes data beyond one window
// or past it, answers (or ignores) the client's ping; and sessions the client opens itself on
// asyncssh and on OpenSSH's sshd.
#include <gtest/gtest.h>

#include <future>

#include "../../bench/SessionChannel.h"
#include "common/ssh/GlobalRequest.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Text.h"
#include "ssh/ConnectionFixtures.h"
#include "support/Peers.h"
#include "support/Require.h"
#include "support/ScopedProperties.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Request data of an open: SSH strings and uint32s, in hexadecimal for the server script.
struct Fields {
    common::ByteArrayWriter w;
    Fields& s(const std::string& text) {
        w.writeString(text);
        return *this;
    }
    Fields& u(std::int64_t v) {
        w.writeInt(v);
        return *this;
    }
    std::string hex() const { return common::text::toHex(w.toByteArray()); }
};

// Reads a channel's cache until its end: the bytes read and whether they were the server's pattern.
std::pair<std::int64_t, bool> readToTheEnd(ssh::ChannelNG& channel) {
    std::vector<std::uint8_t> buffer(50000);
    std::int64_t got = 0;
    bool pattern = true;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        const long n = channel.read(buffer, 1000);
        if (n < 0) break;
        pattern = pattern && isPattern(std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n)), got);
        got += n;
    }
    return {got, pattern};
}

#define REQUIRE_ASYNCSSH() QUORLIN_REQUIRE(AsyncsshPeer::available(), "python3-asyncssh")

TEST(ConnectionProtocolInterop, ChannelsTheServerOpensAreRefusedWithTheirReasons) {
    REQUIRE_ASYNCSSH();
    const std::string tcp = Fields().s("127.0.0.1").u(8080).s("10.1.2.3").u(4444).hex();
    const std::string tcpTruncated = Fields().s("127.0.0.1").u(8080).s("10.1.2.3").hex();
    const std::string local = Fields().s("/tmp/forwarded.sock").s("").hex();
    const std::string localTruncated = Fields().s("/tmp/forwarded.sock").hex();
    AsyncsshLogin login(json{{"actions",
                              {{{"open", "forwarded-tcpip"}, {"data", tcp}},
                               {{"open", "forwarded-tcpip"}, {"data", tcpTruncated}},
                               {{"open", "forwarded-streamlocal@openssh.com"}, {"data", local}},
                               {{"open", "forwarded-streamlocal@openssh.com"}, {"data", localTruncated}},
                               {{"open", "session"}},
                               {{"open", "x11"}, {"data", Fields().s("127.0.0.1").u(6000).hex()}},
                               // The packet size is checked before the type.
                               {{"open", "x11"}, {"packet", 100}},
                               {{"open", "forwarded-tcpip"}, {"data", tcp}, {"packet", 4095}},
                               {{"global", "ping@quorlin"}, {"want_reply", true}}}}});
    struct Expected {
        std::string type;
        std::size_t n;
        int code;
        std::string reason;
    } expected[] = {
        {"forwarded-tcpip", 0, 2, "Remote forwarding not available"},
        {"forwarded-tcpip", 1, 2, "<null>"},
        {"forwarded-streamlocal@openssh.com", 0, 2, "Remote forwarding not available"},
        {"forwarded-streamlocal@openssh.com", 1, 2, "<null>"},
        {"session", 0, 3, "Unknown channel type session"},
        {"x11", 0, 3, "Unknown channel type x11"},
        {"x11", 1, 1, "Maximum remote packet size must be >= 4096 bytes"},
        {"forwarded-tcpip", 2, 1, "Maximum remote packet size must be >= 4096 bytes"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.type + " #" + std::to_string(e.n));
        const json result = login.openResult(e.type, e.n);
        ASSERT_FALSE(result.is_null()) << login.peer->log();
        EXPECT_EQ(result.value("code", -1), e.code);
        EXPECT_EQ(result.value("reason", ""), e.reason);
    }
    // The connection goes on: it still answers a global request, and keeps no channel.
    const json ping = login.peer->waitForEvent([](const json& e) { return e.value("event", "") == "global_reply"; });
    ASSERT_FALSE(ping.is_null());
    EXPECT_TRUE(ping.value("success", false));
    EXPECT_TRUE(login.client->isConnected());
    EXPECT_EQ(login.protocol().getChannelCount(), 0u);
}

TEST(ConnectionProtocolInterop, TwoHundredRefusedOpensLeaveEveryChannelNumberFree) {
    REQUIRE_ASYNCSSH();
    auto factory = std::make_shared<TestChannelFactory>();
    AsyncsshLogin login(json{{"actions",
                              {{{"open", "forwarded-tcpip"}, {"data", Fields().s("127.0.0.1").u(80).s("1.2.3.4").u(5).hex()},
                                {"repeat", 200}},
                               {{"open", "x-test"}}}}},
                        [&](client::SshClientContext& c) { c.setChannelFactory(factory); });
    ASSERT_TRUE(login.reported("actions_done")) << login.peer->log();
    for (std::size_t n : {0u, 99u, 100u, 199u}) {
        const json refused = login.openResult("forwarded-tcpip", n);
        EXPECT_EQ(refused.value("code", -1), 2) << n;
    }
    const json accepted = login.openResult("x-test");
    ASSERT_FALSE(accepted.is_null());
    EXPECT_TRUE(accepted.value("ok", false));
    auto channel = factory->channel(0);
    ASSERT_NE(channel, nullptr);
    // Refused channels gave their numbers back: the accepted one gets the first.
    EXPECT_EQ(channel->getLocalId(), 0);
    EXPECT_EQ(login.protocol().getChannelCount(), 1u);
    EXPECT_TRUE(channel->getOpenFuture()->isSuccess());
    // No receive buffer until data arrives.
    ASSERT_NE(channel->getCache(), nullptr);
    EXPECT_FALSE(channel->getCache()->hasBuffer());
}

TEST(ConnectionProtocolInterop, GlobalRequestsOfTheServerAreAnsweredOnlyWhenAReplyIsWanted) {
    REQUIRE_ASYNCSSH();
    AsyncsshLogin login(json{{"actions",
                              {{{"global", "tcpip-forward"}, {"want_reply", true}},
                               {{"global", "streamlocal-forward@openssh.com"}, {"want_reply", true}},
                               {{"global", "x-unknown@test"}, {"want_reply", true}},
                               // Answering this one would hand the next answer to the wrong request
                               // (the server ends a connection that answers unasked).
                               {{"global", "tcpip-forward"}, {"want_reply", false}},
                               {{"global", "ping@quorlin"}, {"want_reply", true}}}}});
    ASSERT_TRUE(login.reported("actions_done")) << login.peer->log();
    std::vector<std::pair<std::string, bool>> replies;
    for (const auto& e : login.peer->events())
        if (e.value("event", "") == "global_reply") replies.emplace_back(e.value("name", ""), e.value("success", false));
    const std::vector<std::pair<std::string, bool>> expected = {
        {"tcpip-forward", false}, {"streamlocal-forward@openssh.com", false}, {"x-unknown@test", false}, {"ping@quorlin", true}};
    EXPECT_EQ(replies, expected);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(login.peer->countEvents([](const json& e) { return e.value("event", "") == "lost"; }), 0u);
    EXPECT_TRUE(login.client->isConnected());
}

TEST(ConnectionProtocolInterop, ThePingWantsAReplyAndAPeerThatNeverAnswersIsDropped) {
    REQUIRE_ASYNCSSH();
    ScopedProperties properties;
    properties.set("mirvane.PingTimeout", "1500");
    auto quickPings = [](client::SshClientContext& c) {
        c.setIdleConnectionTimeoutSeconds(0);
        c.setKeepAliveInterval(1);
    };
    {
        // asyncssh does not know the request and refuses it: that is an answer.
        AsyncsshLogin login(json::object(), quickPings);
        auto pings = [&] {
            return login.peer->countEvents([](const json& e) {
                return e.value("event", "") == "global_request" && e.value("name", "") == "ping@quorlin" &&
                       e.value("want_reply", false);
            });
        };
        ASSERT_TRUE(waitUntil([&] { return pings() >= 3; }, 20s)) << login.peer->log();
        EXPECT_TRUE(login.client->isConnected());
    }
    {
        AsyncsshLogin login(json{{"answer_ping", false}}, quickPings);
        ASSERT_TRUE(waitUntil([&] { return !login.client->isConnected(); }, 20s));
        EXPECT_TRUE(login.reported("lost"));
    }
}

// g++ 12 at -O1 and -O2 takes the move of the request's absent data (an empty std::optional of a
// vector) for a read of uninitialised memory once it inlines the constructor here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(ConnectionProtocolInterop, AGlobalRequestOfTheClientGetsItsAnswerOrTimesOut) {
    REQUIRE_ASYNCSSH();
    AsyncsshLogin login(json{{"answer_ping", false}});
    auto request = std::make_shared<common::GlobalRequest>("x-unknown@test", login.client->getConnection());
    login.protocol().sendGlobalRequestAndWait(request, 10000);
    EXPECT_TRUE(request->isDone());
    EXPECT_FALSE(request->isSuccess());
    // A request nobody answers returns after its time-out, not done.
    const auto t0 = std::chrono::steady_clock::now();
    auto unanswered = std::make_shared<common::GlobalRequest>(ssh::ConnectionProtocol::PING_REQUEST,
                                                              login.client->getConnection());
    login.protocol().sendGlobalRequestAndWait(unanswered, 1000);
    EXPECT_FALSE(unanswered->isDone());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_TRUE(login.client->isConnected());
}
#pragma GCC diagnostic pop

TEST(ConnectionProtocolInterop, DataBeyondOneWindowFlowsAsTheClientConsumesIt) {
    REQUIRE_ASYNCSSH();
    constexpr std::int64_t kTotal = 3 * 1024 * 1024;  // nine and a half windows
    auto factory = std::make_shared<TestChannelFactory>(327680);
    AsyncsshLogin login(json{{"actions", {{{"open", "x-test"}, {"write", kTotal}, {"eof", true}, {"close", true}}}}},
                        [&](client::SshClientContext& c) { c.setChannelFactory(factory); });
    auto channel = factory->channel(0);
    ASSERT_NE(channel, nullptr) << login.peer->log();
    const auto [got, pattern] = readToTheEnd(*channel);
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(pattern);
    // The server's EOF and CLOSE end the channel; its number is free again.
    channel->getCloseFuture()->waitFor(10000);
    EXPECT_TRUE(channel->isClosed());
    EXPECT_TRUE(waitUntil([&] { return login.protocol().getChannelCount() == 0; }));
    EXPECT_FALSE(channel->getCache()->hasBuffer());
}

TEST(ConnectionProtocolInterop, APeerThatOverrunsTheWindowIsDisconnected) {
    REQUIRE_ASYNCSSH();
    auto factory = std::make_shared<TestChannelFactory>(16384);
    AsyncsshLogin login(json{{"actions", {{{"open", "x-test"}, {"overrun", 20000}}}}},
                        [&](client::SshClientContext& c) { c.setChannelFactory(factory); });
    const json lost = login.peer->waitForEvent([](const json& e) { return e.value("event", "") == "lost"; });
    ASSERT_FALSE(lost.is_null()) << login.peer->log();
    EXPECT_EQ(lost.value("code", -1), 2);
    EXPECT_NE(lost.value("reason", "").find("exceeded available window space"), std::string::npos) << lost.dump();
    EXPECT_TRUE(waitUntil([&] { return !login.client->isConnected(); }));
}

TEST(ConnectionProtocolInterop, AWaitForChannelDataEndsWhenTheChannelOrTheConnectionCloses) {
    REQUIRE_ASYNCSSH();
    // The server closes the channel, or the whole connection, while the client waits for data.
    for (const json& actions : {json{{{"open", "x-test"}, {"wait", 1}, {"close", true}}},
                                json{{{"open", "x-test"}}, {{"sleep", 1}}, {{"close_connection", true}}}}) {
        SCOPED_TRACE(actions.dump());
        auto factory = std::make_shared<TestChannelFactory>();
        AsyncsshLogin login(json{{"actions", actions}}, [&](client::SshClientContext& c) { c.setChannelFactory(factory); });
        auto channel = factory->channel(0);
        ASSERT_NE(channel, nullptr);
        std::vector<std::uint8_t> buffer(100);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(channel->read(buffer, 30000), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
        EXPECT_TRUE(channel->getCloseFuture()->waitFor(10000).isDone());
    }
    {
        // This side closes the connection while a reader waits.
        auto factory = std::make_shared<TestChannelFactory>();
        AsyncsshLogin login(json{{"actions", {{{"open", "x-test"}}}}},
                            [&](client::SshClientContext& c) { c.setChannelFactory(factory); });
        auto channel = factory->channel(0);
        ASSERT_NE(channel, nullptr);
        auto reader = std::async(std::launch::async, [channel] {
            std::vector<std::uint8_t> buffer(100);
            return channel->read(buffer, 30000);
        });
        std::this_thread::sleep_for(300ms);
        const auto t0 = std::chrono::steady_clock::now();
        login.client->close();
        ASSERT_EQ(reader.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(reader.get(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    }
}

// Runs a command on the opened session: the server's bytes arrive whole and in order, then the
// channel closes with exit status 0.
void runsACommandToTheEnd(bench::SessionChannel& session, std::int64_t bytes) {
    ASSERT_TRUE(session.exec("anything", 10000));
    const auto [got, pattern] = readToTheEnd(session);
    EXPECT_EQ(got, bytes);
    EXPECT_TRUE(pattern);
    ASSERT_TRUE(session.getCloseFuture()->waitFor(10000).isDone());
    EXPECT_EQ(session.exitStatus(), 0);
}

TEST(ConnectionProtocolInterop, ASessionTheClientOpensRunsACommand) {
    REQUIRE_ASYNCSSH();
    constexpr std::int64_t kBytes = 1000000;
    AsyncsshLogin login(json{{"session_bytes", kBytes}});
    auto session = std::make_shared<bench::SessionChannel>(false, false, 65536, 16384);
    ASSERT_TRUE(session->openOn(login.protocol(), 10000));
    EXPECT_EQ(session->getLocalId(), 0);
    runsACommandToTheEnd(*session, kBytes);
    EXPECT_TRUE(waitUntil([&] { return login.protocol().getChannelCount() == 0; }));
}

TEST(ConnectionProtocolInterop, ASessionConfirmedWithSmallPacketsRunsAndOneTooSmallForDataIsClosed) {
    REQUIRE_ASYNCSSH();
    {
        constexpr std::int64_t kBytes = 100000;
        AsyncsshLogin login(json{{"session_bytes", kBytes}, {"max_pktsize", 2048}});
        auto session = std::make_shared<bench::SessionChannel>(false, false, 65536, 16384);
        ASSERT_TRUE(session->openOn(login.protocol(), 10000));
        EXPECT_EQ(session->getRemoteMaximumPacketSize(), 2048);
        runsACommandToTheEnd(*session, kBytes);
    }
    {
        AsyncsshLogin login(json{{"max_pktsize", 100}});
        auto session = std::make_shared<bench::SessionChannel>();
        EXPECT_FALSE(session->openOn(login.protocol(), 10000));
        EXPECT_TRUE(session->getOpenFuture()->isDone());
        // The server answers the CLOSE; the number is free and the connection goes on.
        ASSERT_TRUE(session->getCloseFuture()->waitFor(10000).isDone());
        EXPECT_TRUE(waitUntil([&] { return login.protocol().getChannelCount() == 0; }));
        EXPECT_TRUE(login.client->isConnected());
        auto next = std::make_shared<bench::SessionChannel>();
        EXPECT_FALSE(next->openOn(login.protocol(), 10000));
        EXPECT_EQ(next->getLocalId(), 0);
    }
}

TEST(ConnectionProtocolInterop, ASessionOnSshdDeliversEveryByte) {
    SshdPeer sshd;
    TempDir dir;
    const auto key = makeKey(dir, "ed25519");
    sshd.authorizeKey(key.publicLine);
    auto client = connectTo(sshd.port(), acceptingContext(), sshd.user(), {key.pair});
    auto& protocol = *client->getConnection()->getConnectionProtocol();
    // Two sessions one after the other: the second gets the first one's number again.
    for (int i = 0; i < 2; ++i) {
        // Counted as it arrives, on the channel-data queue (first) and on the message path.
        auto session = std::make_shared<bench::SessionChannel>(true, i == 0);
        ASSERT_TRUE(session->openOn(protocol, 10000));
        EXPECT_EQ(session->getLocalId(), 0);
        ASSERT_TRUE(session->exec("head -c 5000000 /dev/zero", 10000));
        ASSERT_TRUE(session->getCloseFuture()->waitFor(30000).isDone());
        EXPECT_EQ(session->received(), 5000000);
        EXPECT_EQ(session->exitStatus(), 0);
        EXPECT_TRUE(waitUntil([&] { return protocol.getChannelCount() == 0; }));
    }
}

}  // namespace
}  // namespace quorlin::test
