// The connection protocol on the wire, against a scripted server that logs the client in with
// "none" and then sends what real servers rarely do: messages for channels that do not exist,
// unknown message numbers, opens at the packet-size bounds, truncated messages, replies nobody
// asked for, data lengths that lie, and answers to the client's own opens.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/policy/ForwardingRequest.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "ssh/ConnectionFixtures.h"
#include "ssh/connection/ForwardingManager.h"
#include "support/ScriptedSshServer.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

// A payload: the message number, then fields.
struct Msg {
    common::ByteArrayWriter w;
    // The number goes out as a single byte, ahead of the fields that the chained calls append.
    explicit Msg(int id) { w.write(id); }
    // Takes 64 bits so that a case can name values above INT32_MAX, such as 2147483648 or
    // 4294967295, that still fit the four bytes of an SSH uint32.
    Msg& u(std::int64_t v) {
        w.writeInt(v);
        return *this;
    }
    // An SSH string is a four-byte length followed by its bytes, so even an empty text adds four
    // zero bytes to the payload.
    Msg& s(const std::string& text) {
        w.writeString(text);
        return *this;
    }
    Msg& b(bool v) {
        w.writeBoolean(v);
        return *this;
    }
    std::vector<std::uint8_t> bytes() const { return w.toByteArray(); }
};

// Identification, key exchange, the service, and "none" accepted: the connection protocol runs.
void serveLoggedIn(ScriptedSshConnection& c) {
    // Generated on the first call and reused by later ones, so a test that starts one server per
    // case does not pay for a new key each time.
    static const common::SshKeyPair key = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    c.exchangeIdentification();
    c.exchangeKexInit();
    c.serverKeyExchange(key, "ssh-ed25519");
    c.acceptService();
    // The order is fixed by the protocol: the authentication request (50) can only come after the
    // service was accepted, and channel messages only after the success (52), which has no fields.
    c.readPacketNumbered(50);
    c.sendPacket(Msg(52).bytes());
}

// The next packet that is not SSH_MSG_IGNORE.
std::vector<std::uint8_t> next(ScriptedSshConnection& c) {
    // An empty packet is passed over as well, so callers may index the first byte of the result
    // without checking its size.
    for (;;) {
        auto p = c.readPacket();
        if (!p.empty() && p[0] != 2) return p;
    }
}

// Sends the client's own ping and returns the message numbers that came before its answer.
std::vector<int> untilPingAnswered(ScriptedSshConnection& c) {
    // The ping works as a fence. What the client sends in answer to earlier messages arrives ahead
    // of its reply to this request, so an empty result shows that those messages were met with
    // silence, with no need for a timeout.
    c.sendPacket(Msg(80).s("ping@quorlin").b(true).bytes());
    std::vector<int> before;
    for (;;) {
        auto p = next(c);
        // Only a success (81) ends the wait. A failure (82) would be recorded like any other
        // number and the loop would read on.
        if (p[0] == 81) return before;
        before.push_back(p[0]);
    }
}

TEST(ConnectionProtocolWire, MessagesForMissingChannelsAreDroppedAndUnknownNumbersUnimplemented) {
    // Filled by the server script while the test body polls the size of the second one.
    Recorded<std::vector<int>> before;
    Recorded<int> unimplemented;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveLoggedIn(c);
        // No channel is open on this connection, so number 7 is free and each message from 91 to
        // 100 has a recipient that cannot be found.
        c.sendPacket(Msg(91).u(7).u(1).u(1000).u(32768).bytes());
        c.sendPacket(Msg(92).u(7).u(1).s("").s("").bytes());
        c.sendPacket(Msg(93).u(7).u(10).bytes());
        c.sendPacket(Msg(94).u(7).s("abc").bytes());
        c.sendPacket(Msg(95).u(7).u(1).s("abc").bytes());
        c.sendPacket(Msg(96).u(7).bytes());
        c.sendPacket(Msg(97).u(7).bytes());
        c.sendPacket(Msg(98).u(7).s("exec").b(true).bytes());
        c.sendPacket(Msg(99).u(7).bytes());
        c.sendPacket(Msg(100).u(7).bytes());
        // An identifier of 2^31 or more never names a channel.
        c.sendPacket(Msg(94).u(2147483648LL).s("abc").bytes());
        before.push_back(untilPingAnswered(c));
        // Reading one answer after each send ties it to the message that caused it; two answers to
        // one message would shift the later reads.
        for (int id : {83, 101, 200}) {
            c.sendPacket(Msg(id).bytes());
            unimplemented.push_back(next(c)[0]);
        }
        // Keeps the server's end up until the client closes, so that the isConnected() check below
        // tests the client's own reaction to the messages.
        c.waitForClose();
    });
    auto client = connectTo(server.port(), acceptingContext());
    ASSERT_TRUE(client->isAuthenticated());
    // The third answer is the script's last push, so once it is there the ping result has been
    // recorded too.
    EXPECT_TRUE(waitUntil([&] { return unimplemented.size() == 3; }));
    EXPECT_TRUE(client->isConnected());
    // The script is sitting in waitForClose() by now, so the client has to close before finish()
    // is called.
    client->close();
    EXPECT_EQ(server.finish(), "");
    // One entry that is itself empty: the ping was answered and nothing came before it.
    EXPECT_EQ(before.all(), (std::vector<std::vector<int>>{{}}));
    EXPECT_EQ(unimplemented.all(), (std::vector<int>{3, 3, 3}));
}

struct OpenFailure {
    // The -1 values remain when the packet read was not an open failure, and no expectation in
    // these tests matches them.
    std::int64_t recipient = -1, reason = -1;
    std::string description, language;
    std::size_t descriptionLength = 0;
};

OpenFailure readOpenFailure(ScriptedSshConnection& c) {
    auto p = next(c);
    OpenFailure f;
    if (p[0] != 92) return f;
    common::ByteArrayReader r(p);
    r.skip(1);
    f.recipient = r.readInt();
    f.reason = r.readInt();
    // Peeks at the length prefix of the description without moving the reader, so the readString()
    // below still starts at the same place. This keeps the byte count as it was on the wire, apart
    // from the decoded text.
    f.descriptionLength = static_cast<std::size_t>(common::ByteArrayReader::readInt(p, r.getPosition()));
    f.description = r.readString();
    f.language = r.readString();
    return f;
}

TEST(ConnectionProtocolWire, OpensAreRefusedAtThePacketSizeBoundsAndForUnknownTypes) {
    // Plain variables, written by the script; the test reads them only after finish().
    std::vector<OpenFailure> failures;
    int disconnectReason = 0;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveLoggedIn(c);
        // Sends one open and waits for its answer before returning, so the index in failures
        // follows the order of the calls.
        auto open = [&](const std::string& type, std::int64_t sender, std::int64_t packet, bool withForwardData) {
            Msg m(90);
            m.s(type).u(sender).u(65536).u(packet);
            // The fields particular to forwarded-tcpip: the connected address and port, then the
            // originator's address and port.
            if (withForwardData) m.s("127.0.0.1").u(22).s("10.0.0.1").u(9);
            c.sendPacket(m.bytes());
            failures.push_back(readOpenFailure(c));
        };
        open("x-\xc3\xa9", 11, 32768, false);
        // The next three walk the bounds: 4095 is one below the minimum, 4096 is just accepted and
        // fails later for want of a forwarding, and 2^31 is one more than a signed 32-bit integer
        // holds.
        open("forwarded-tcpip", 12, 4095, true);
        open("forwarded-tcpip", 13, 4096, true);
        open("forwarded-tcpip", 14, 2147483648LL, true);
        // Wrong in two ways, type and size. The expected reason is 1, not 3, which pins down that
        // the packet size is checked before the type.
        open("x-unknown", 15, 100, false);
        // An open too short for its fields ends the connection.
        c.sendPacket(Msg(90).s("forwarded-tcpip").u(16).bytes());
        for (;;) {
            auto p = next(c);
            if (p[0] != 1) continue;
            common::ByteArrayReader r(p);
            r.skip(1);
            disconnectReason = static_cast<int>(r.readInt());
            break;
        }
    });
    auto client = connectTo(server.port(), acceptingContext());
    // No close() is needed first: the script returns by itself once it has read the client's
    // disconnect.
    EXPECT_EQ(server.finish(), "");
    ASSERT_EQ(failures.size(), 5u);
    EXPECT_EQ(failures[0].recipient, 11);
    EXPECT_EQ(failures[0].reason, 3);
    EXPECT_EQ(failures[0].description, "Unknown channel type x-\xc3\xa9");
    // "Unknown channel type " has 21 bytes; x, the hyphen and the two bytes of the last letter
    // bring it to 25.
    EXPECT_EQ(failures[0].descriptionLength, 25u);  // the UTF-8 bytes: é is two
    EXPECT_EQ(failures[0].language, "");
    const std::string small = "Maximum remote packet size must be >= 4096 bytes";
    EXPECT_EQ(failures[1].reason, 1);
    EXPECT_EQ(failures[1].description, small);
    // Reason 2, a failed connect, shows that the size of 4096 passed and the open got as far as
    // the lookup of the forwarding.
    EXPECT_EQ(failures[2].reason, 2);
    EXPECT_EQ(failures[2].description, "Remote forwarding not available");
    EXPECT_EQ(failures[3].reason, 1);
    EXPECT_EQ(failures[4].reason, 1);
    EXPECT_EQ(failures[4].recipient, 15);
    // Disconnect reason 2 is the protocol error, not to be confused with the open failure reasons
    // above.
    EXPECT_EQ(disconnectReason, 2);
    EXPECT_TRUE(waitUntil([&] { return !client->isConnected(); }));
}

TEST(ConnectionProtocolWire, AnAcceptedChannelAnswersRequestsDataAndClose) {
    auto factory = std::make_shared<TestChannelFactory>();
    std::vector<std::uint8_t> confirmation;
    Recorded<std::vector<int>> gaps;
    std::vector<std::uint8_t> closeMessage;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveLoggedIn(c);
        // The window starts at 0 so that the adjustment after it lands exactly on 4294967295, the
        // largest window the protocol allows.
        c.sendPacket(Msg(90).s("x-test").u(5).u(0).u(32768).bytes());
        confirmation = next(c);
        c.sendPacket(Msg(93).u(0).u(4294967295LL).bytes());
        // A request without its want-reply byte wants one; with 0 it gets none.
        c.sendPacket(Msg(98).u(0).s("x-request").bytes());
        gaps.push_back(untilPingAnswered(c));
        c.sendPacket(Msg(98).u(0).s("x-request").b(false).bytes());
        gaps.push_back(untilPingAnswered(c));
        // A reply to a request the client never made, and a data length beyond the message.
        c.sendPacket(Msg(99).u(0).bytes());
        // The length says 1000, but only the four zero bytes of the empty string follow. Nothing
        // of it may reach the reader, who must see just the "hello" sent next.
        c.sendPacket(Msg(94).u(0).u(1000).s("").bytes());
        c.sendPacket(Msg(94).u(0).s("hello").bytes());
        gaps.push_back(untilPingAnswered(c));
        c.sendPacket(Msg(97).u(0).bytes());
        closeMessage = next(c);
        // A second CLOSE from the client would turn up here, ahead of the ping's answer.
        gaps.push_back(untilPingAnswered(c));
        c.waitForClose();
    });
    auto context = acceptingContext();
    // Set before connecting, because the server opens its channel as soon as the login is through.
    context->setChannelFactory(factory);
    auto client = connectTo(server.port(), context);
    auto channel = factory->channel(0);
    ASSERT_NE(channel, nullptr);
    std::vector<std::uint8_t> data(100);
    std::string received;
    // Data may come in several pieces, so reads are joined until one returns zero or less at the
    // end of the stream.
    for (long n; (n = channel->read(data, 10000)) > 0;) received.append(data.begin(), data.begin() + n);
    EXPECT_EQ(received, "hello");
    EXPECT_TRUE(channel->getCloseFuture()->waitFor(10000).isDone());
    EXPECT_TRUE(waitUntil([&] { return gaps.size() == 4; }));
    // Compared as a 64-bit value, since this window would not fit a signed 32-bit integer.
    EXPECT_EQ(channel->getRemoteWindow()->getWindowSpace().longValue(), 4294967295LL);
    EXPECT_TRUE(client->isConnected());
    client->close();
    EXPECT_EQ(server.finish(), "");
    // Addressed to 5, the server's number for the channel, and carrying 0, the client's own; from
    // here on each side uses the other's number as recipient.
    EXPECT_EQ(confirmation, Msg(91).u(5).u(0).u(327680).u(32768).bytes());
    ASSERT_EQ(gaps.size(), 4u);
    // The request without its want-reply byte was answered with a channel failure (100).
    EXPECT_EQ(gaps[0], (std::vector<int>{100}));
    EXPECT_EQ(gaps[1], (std::vector<int>{}));
    EXPECT_EQ(gaps[2], (std::vector<int>{}));
    // Exactly one CLOSE answers the server's.
    EXPECT_EQ(closeMessage, Msg(97).u(5).bytes());
    EXPECT_EQ(gaps[3], (std::vector<int>{}));
}

// The sender channel of the client's SSH_MSG_CHANNEL_OPEN.
std::int64_t openedNumber(const std::vector<std::uint8_t>& open) {
    // Skips the message number and the type string to reach the number that the server's answers
    // must name as recipient.
    common::ByteArrayReader r(open);
    r.skip(1);
    r.readString();
    return r.readInt();
}

TEST(ConnectionProtocolWire, OpensOfTheClientAreConfirmedAtAnyPacketSizeThatCarriesData) {
    // Here confirmed is the maximum packet size the server grants, usable whether the open should
    // then succeed, and kept what the channel should report as the remote maximum.
    struct Case {
        std::int64_t confirmed;
        bool usable;
        std::int32_t kept;
    };
    // The limit lies between 255 and 256, and sizes above INT32_MAX are kept as INT32_MAX. The
    // minimum of 4096 for the server's opens does not apply to confirmations.
    const std::vector<Case> cases = {
        {0, false, 0},          {100, false, 100},       {255, false, 255},
        {256, true, 256},       {2048, true, 2048},      {4095, true, 4095},
        {4096, true, 4096},     {2147483648LL, true, INT32_MAX}, {4294967295LL, true, INT32_MAX},
    };
    // Per case: the client's open, then what came before the ping's answer (a CLOSE or nothing).
    Recorded<std::vector<std::uint8_t>> opens;
    Recorded<std::vector<std::vector<std::uint8_t>>> after;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveLoggedIn(c);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // (After the CLOSE of the case before, when the test closed its channel.)
            auto open = next(c);
            while (open[0] != 90) open = next(c);
            opens.push_back(open);
            const std::int64_t local = openedNumber(open);
            // Starts at 100 and differs from case to case, so a CLOSE sent to the client's own
            // number, or to that of an earlier case, would be noticed.
            const std::int64_t remote = 100 + static_cast<std::int64_t>(i);
            c.sendPacket(Msg(91).u(local).u(remote).u(1000).u(cases[i].confirmed).bytes());
            std::vector<std::vector<std::uint8_t>> seen;
            if (!cases[i].usable) {
                // With too small a packet size the client closes the channel unasked. Its CLOSE is
                // read first, then answered, so that the close can complete and free the number.
                seen.push_back(next(c));
                c.sendPacket(Msg(97).u(local).bytes());
            }
            c.sendPacket(Msg(80).s("ping@quorlin").b(true).bytes());
            // Keeps whole packets where untilPingAnswered() keeps only numbers, because the
            // recipient of the CLOSE is compared as well.
            for (auto p = next(c); p[0] != 81; p = next(c)) seen.push_back(p);
            after.push_back(seen);
        }
        c.waitForClose();
    });
    auto client = connectTo(server.port(), acceptingContext());
    auto& protocol = *client->getConnection()->getConnectionProtocol();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("confirmed with " + std::to_string(cases[i].confirmed));
        auto channel = std::make_shared<TestChannel>(4096);
        protocol.openChannel(channel);
        ASSERT_TRUE(channel->getOpenFuture()->waitFor(10000).isDone());
        EXPECT_EQ(channel->getOpenFuture()->isSuccess(), cases[i].usable);
        // The server's number is kept even when the open fails, since the CLOSE has to be
        // addressed to it.
        EXPECT_EQ(channel->getRemoteId(), 100 + static_cast<std::int32_t>(i));
        EXPECT_EQ(channel->getRemoteMaximumPacketSize(), cases[i].kept);
        // Must come before the close below: a CLOSE sent earlier could arrive ahead of the ping's
        // answer and be counted among the packets of this case.
        ASSERT_TRUE(waitUntil([&] { return after.size() == i + 1; }));
        if (cases[i].usable) {
            EXPECT_EQ(channel->getState(), ssh::ChannelNG::CHANNEL_OPEN);
            EXPECT_TRUE(after[i].empty());
            // Closed by the test, so that every case starts with number 0.
            channel->close(true);
        } else {
            // The server's channel was closed again, and its CLOSE answered completes the close.
            ASSERT_EQ(after[i].size(), 1u);
            EXPECT_EQ(after[i][0], Msg(97).u(100 + static_cast<std::int64_t>(i)).bytes());
            EXPECT_TRUE(channel->getCloseFuture()->waitFor(10000).isDone());
        }
        // The next open must not start until number 0 is free, as the comparison at the end
        // expects it in each open.
        EXPECT_TRUE(waitUntil([&] { return protocol.getChannel(0) == nullptr; }));
    }
    EXPECT_TRUE(client->isConnected());
    client->close();
    EXPECT_EQ(server.finish(), "");
    for (const auto& open : opens.all()) EXPECT_EQ(open, Msg(90).s("x-test").u(0).u(4096).u(32768).bytes());
}

TEST(ConnectionProtocolWire, ChannelMessagesBeforeTheServerConfirmsAreAProtocolError) {
    // Each message is well formed and names channel 0, the number of the client's pending open, so
    // only its timing is wrong.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"window adjust", Msg(93).u(0).u(100).bytes()},
        {"data", Msg(94).u(0).s("abc").bytes()},
        {"extended data", Msg(95).u(0).u(1).s("abc").bytes()},
        {"EOF", Msg(96).u(0).bytes()},
        {"CLOSE", Msg(97).u(0).bytes()},
        {"request", Msg(98).u(0).s("exit-status").b(false).u(0).bytes()},
        {"request answer", Msg(99).u(0).bytes()},
    };
    // Each case ends its connection, so each gets a new server and client.
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        Recorded<std::vector<std::uint8_t>> replies;
        int disconnectReason = 0;
        ScriptedSshServer server([&](ScriptedSshConnection& c) {
            serveLoggedIn(c);
            next(c);  // the client's open, never answered
            c.sendPacket(message);
            for (;;) {
                auto p = next(c);
                if (p[0] != 1) {
                    // Whatever comes ahead of the disconnect is kept, so that an unexpected answer
                    // shows up in the check below.
                    replies.push_back(p);
                    continue;
                }
                common::ByteArrayReader r(p);
                r.skip(1);
                disconnectReason = static_cast<int>(r.readInt());
                break;
            }
        });
        auto client = connectTo(server.port(), acceptingContext());
        auto channel = std::make_shared<TestChannel>(4096);
        // The open future is not waited for here, because no answer will come; it is checked after
        // the connection has ended.
        client->getConnection()->getConnectionProtocol()->openChannel(channel);
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(disconnectReason, 2);
        // Nothing answers the message: no CLOSE to a number the server never gave.
        EXPECT_TRUE(replies.all().empty());
        EXPECT_TRUE(waitUntil([&] { return !client->isConnected(); }));
        // The open ends with the connection.
        ASSERT_TRUE(channel->getOpenFuture()->waitFor(10000).isDone());
        EXPECT_FALSE(channel->getOpenFuture()->isSuccess());
    }
}

TEST(ConnectionProtocolWire, OpensOfTheClientAreRefusedClosedBeforeTheAnswerOrAnsweredOnce) {
    Recorded<std::vector<std::uint8_t>> seen;
    // The two flags order the threads: the test sets the first once its close() has returned, the
    // script sets the second once the client has dealt with the late answers.
    std::atomic<bool> closedLocally{false};
    std::atomic<bool> answeredTwice{false};
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveLoggedIn(c);
        // The first: refused.
        seen.push_back(next(c));
        c.sendPacket(Msg(92).u(0).u(2).s("no").s("").bytes());
        // The second gets the refused one's number, is closed by the client before the answer,
        // and its CLOSE comes once it is confirmed.
        seen.push_back(next(c));
        while (!closedLocally.load()) std::this_thread::sleep_for(10ms);
        // Should stay empty. Any message the closed channel sent too early would be added as a
        // one-byte entry and break the count of four at the end.
        for (auto p : untilPingAnswered(c)) seen.push_back({static_cast<std::uint8_t>(p)});
        c.sendPacket(Msg(91).u(0).u(7).u(1000).u(32768).bytes());
        seen.push_back(next(c));
        // Answers the client's CLOSE, so that number 0 can be given out again to the third
        // channel.
        c.sendPacket(Msg(97).u(0).bytes());
        // The third is confirmed; later answers to it change nothing.
        seen.push_back(next(c));
        c.sendPacket(Msg(91).u(0).u(9).u(1000).u(32768).bytes());
        // A second confirmation with another number and window, then a refusal. If either took
        // effect, the remote number 9, the window of 1000 or the registration would change.
        c.sendPacket(Msg(91).u(0).u(33).u(5).u(32768).bytes());
        c.sendPacket(Msg(92).u(0).u(2).s("late").s("").bytes());
        // The result is not needed, only the assurance that the client has handled both late
        // answers before the flag is set.
        untilPingAnswered(c);
        answeredTwice = true;
        c.waitForClose();
    });
    auto client = connectTo(server.port(), acceptingContext());
    auto& protocol = *client->getConnection()->getConnectionProtocol();
    auto first = std::make_shared<TestChannel>(4096);
    protocol.openChannel(first);
    EXPECT_TRUE(first->getOpenFuture()->waitFor(10000).isDone());
    EXPECT_FALSE(first->getOpenFuture()->isSuccess());
    auto second = std::make_shared<TestChannel>(4096);
    // The extra bytes follow the open's common fields unchanged, as the comparison with secondOpen
    // shows.
    protocol.openChannel(second, {1, 2, 3});
    // Wait until the open has reached the server; closing sooner might not exercise a close
    // between the open and its answer.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    second->close();
    closedLocally = true;
    EXPECT_TRUE(second->getCloseFuture()->waitFor(10000).isDone());
    // The confirmation that arrived after the local close does not turn the open into a success.
    EXPECT_FALSE(second->getOpenFuture()->isSuccess());
    // The script addresses its answers for the third channel to 0, so that number must be free
    // before the open.
    EXPECT_TRUE(waitUntil([&] { return protocol.getChannel(0) == nullptr; }));
    auto third = std::make_shared<TestChannel>(4096);
    protocol.openChannel(third);
    ASSERT_TRUE(third->getOpenFuture()->waitFor(10000).isSuccess());
    EXPECT_EQ(third->getLocalId(), 0);
    EXPECT_EQ(third->getRemoteId(), 9);
    ASSERT_TRUE(waitUntil([&] { return answeredTwice.load(); }));
    EXPECT_EQ(third->getRemoteId(), 9);
    EXPECT_EQ(third->getRemoteWindow()->getWindowSpace().longValue(), 1000);
    EXPECT_TRUE(third->getOpenFuture()->isSuccess());
    EXPECT_EQ(protocol.getChannel(0), third);
    client->close();
    EXPECT_EQ(server.finish(), "");
    // Three opens and the one CLOSE of the second channel.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], Msg(90).s("x-test").u(0).u(4096).u(32768).bytes());
    auto secondOpen = Msg(90).s("x-test").u(0).u(4096).u(32768).bytes();
    secondOpen.insert(secondOpen.end(), {1, 2, 3});
    EXPECT_EQ(seen[1], secondOpen);
    // Nothing before the confirmation; then the CLOSE to the number it gave.
    EXPECT_EQ(seen[2], Msg(97).u(7).bytes());
    EXPECT_EQ(seen[3], Msg(90).s("x-test").u(0).u(4096).u(32768).bytes());
}

TEST(ConnectionProtocolWire, RecordedForwardingsAreAcceptedAndCloseOnlyOnceTheirCachesAreEmpty) {
    // Holds back the server's opens until the forwardings are recorded; without a record they
    // would be refused with reason 2, as in the test of the refusals.
    std::atomic<bool> recorded{false};
    Recorded<std::vector<std::uint8_t>> answers;
    OpenFailure full;
    Recorded<std::vector<int>> gaps;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveLoggedIn(c);
        while (!recorded.load()) std::this_thread::sleep_for(10ms);
        // Address and port match the first recorded forwarding; the originator's address and port
        // come after them.
        c.sendPacket(Msg(90).s("forwarded-tcpip").u(20).u(65536).u(32768).s("127.0.0.1").u(8080).s("10.0.0.1").u(9).bytes());
        answers.push_back(next(c));
        c.sendPacket(Msg(90).s("forwarded-streamlocal@openssh.com").u(21).u(65536).u(32768).s("/run/fwd.sock").s("").bytes());
        answers.push_back(next(c));
        // Both numbers of the limit are taken.
        c.sendPacket(Msg(90).s("forwarded-tcpip").u(22).u(65536).u(32768).s("127.0.0.1").u(8080).s("10.0.0.1").u(9).bytes());
        full = readOpenFailure(c);
        // Nothing waits in the caches of channel 0: the peer's EOF closes it.
        c.sendPacket(Msg(96).u(0).bytes());
        answers.push_back(next(c));
        // Completes the close of channel 0. Only then is there room under the limit for the open
        // from sender 23.
        c.sendPacket(Msg(97).u(0).bytes());
        // Channel 1 holds data for its (absent) socket: neither EOF nor CLOSE closes it, and
        // extended data is refused without ending the connection.
        c.sendPacket(Msg(94).u(1).s("abc").bytes());
        c.sendPacket(Msg(95).u(1).u(1).s("err").bytes());
        c.sendPacket(Msg(96).u(1).bytes());
        c.sendPacket(Msg(97).u(1).bytes());
        // Empty gaps prove that channel 1 sent neither a CLOSE nor anything else after its data,
        // EOF and CLOSE.
        gaps.push_back(untilPingAnswered(c));
        // Channel 0's number is free again.
        c.sendPacket(Msg(90).s("forwarded-tcpip").u(23).u(65536).u(32768).s("127.0.0.1").u(8080).s("10.0.0.1").u(9).bytes());
        answers.push_back(next(c));
        c.waitForClose();
    });
    auto context = acceptingContext();
    // With a limit of 2, numbers 0 and 1 are all there is, so the third open meets the limit
    // although its forwarding is recorded.
    context->setChannelLimit(2);
    auto client = connectTo(server.port(), context);
    auto connection = client->getConnection();
    ASSERT_NE(connection, nullptr);
    // A handle names either an address and port with an empty path, or a socket path with an empty
    // address and port 0; there is one of each kind for the two open types.
    connection->setProperty(common::ForwardingRequest::key(common::ForwardingRequest::ForwardingType::REMOTE),
                            std::vector<ssh::ForwardingHandle>{{"127.0.0.1", 8080, ""}, {"", 0, "/run/fwd.sock"}});
    recorded = true;
    // The fourth answer comes after the ping that followed channel 1's messages, so its state can
    // be examined without a race against them.
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 4; }));
    EXPECT_TRUE(client->isConnected());
    auto& protocol = *connection->getConnectionProtocol();
    auto held = protocol.getChannel(1);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->hasSentClose());
    // Just the three bytes of "abc": the refused extended data "err" was not added.
    EXPECT_EQ(held->getCache()->remaining(), 3u);
    client->close();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(answers[0], Msg(91).u(20).u(0).u(327680).u(65536).bytes());
    EXPECT_EQ(answers[1], Msg(91).u(21).u(1).u(327680).u(65536).bytes());
    EXPECT_EQ(full.recipient, 22);
    EXPECT_EQ(full.reason, 4);
    EXPECT_EQ(full.description, "Maximum number of open channels exceeded");
    // Sent to 20, the server's number for channel 0, and not to 0.
    EXPECT_EQ(answers[2], Msg(97).u(20).bytes());
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0], (std::vector<int>{}));
    // The new channel gets number 0 again, while channel 1 still holds its own.
    EXPECT_EQ(answers[3], Msg(91).u(23).u(0).u(327680).u(65536).bytes());
}

}  // namespace
}  // namespace quorlin::test
