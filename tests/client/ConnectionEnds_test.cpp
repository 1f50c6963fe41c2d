// How a connection ends: a connect that fails says why (the transport's own error, the phase a
// time-out hit, a server gone during authentication, an engine that could not start), its socket
// is released at once, and a close against a server that never reads ends within its wait
// without spinning.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <future>

#include "client/ClientFixtures.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "common/logger/Log.h"
#include "common/util/Threads.h"
#include "nio/SshEngine.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/TransportProtocol.h"
#include "support/Bytes.h"
#include "support/ScriptedSshServer.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const common::SshKeyPair& key(const std::string& type) {
    static std::map<std::string, common::SshKeyPair> keys;
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    auto& k = keys[type];
    if (!k.getPublicKey()) k = common::SshKeyPairGenerator::generateKeyPair(type, 0);
    return k;
}

void answerNone(ScriptedSshConnection& c) {
    c.readPacketNumbered(50);
    c.sendPacket(payloadOf(51, [](auto& w) {
        w.writeString("publickey");
        w.writeBoolean(false);
    }));
}

void serveUntilAuthentication(ScriptedSshConnection& c) {
    c.exchangeIdentification();
    c.exchangeKexInit();
    c.serverKeyExchange(key("ed25519"), "ssh-ed25519");
    c.acceptService();
    answerNone(c);
}

// The error of a connect with its causes, or "connected".
std::string connectFailure(int port, std::shared_ptr<client::SshClientContext> context,
                           std::chrono::milliseconds timeout, std::vector<common::SshKeyPair> identities = {}) {
    try {
        client::SshClient::SshClientBuilder::create()
            .withHost("127.0.0.1")
            .withPort(port)
            .withUsername("tarvel-probe")
            .withSshContext(std::move(context))
            .withConnectTimeout(timeout)
            .withIdentities(std::move(identities))
            .build();
    } catch (...) {
        return common::printableErrorChain(std::current_exception());
    }
    return "connected";
}

TEST(ConnectionEnds, AFailedConnectNamesItsCauseAndReleasesItsSocket) {
    const ssh::KexInitLists noCommonKex{"no-such-kex@example.com", "ssh-ed25519", "aes128-ctr", "aes128-ctr",
                                        "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", "", false};
    struct Case {
        const char* what;
        std::function<void(ScriptedSshConnection&)> script;
        std::string cause;
        bool withKey = false;
        std::chrono::milliseconds timeout = 10s;
        bool serverEnds = false;  // the script ends the connection itself
    } cases[] = {
        {"no common algorithm",
         [&](ScriptedSshConnection& c) {
             c.exchangeIdentification();
             c.exchangeKexInit(noCommonKex);
         },
         "Failed to negotiate a transport component"},
        {"a key-exchange reply with a bad signature",
         [](ScriptedSshConnection& c) {
             c.exchangeIdentification();
             c.exchangeKexInit();
             ServerKexTweaks tweaks;
             tweaks.corruptSignature = true;
             c.serverKeyExchange(key("ed25519"), "ssh-ed25519", tweaks);
         },
         "signature"},
        {"a strict key exchange violated",
         [](ScriptedSshConnection& c) {
             c.exchangeIdentification();
             c.exchangeKexInit();
             c.sendPacket(payloadOf(2, [](auto& w) { w.writeString("early"); }));
         },
         "Strict KEX mode encountered a message that is not permitted at this time"},
        {"a server silent in the middle of the key exchange",
         [](ScriptedSshConnection& c) {
             c.exchangeIdentification();
             c.exchangeKexInit();
         },
         "timed out during key exchange", false, 1500ms},
        {"a server silent before its identification",
         [](ScriptedSshConnection&) {}, "timed out during the identification exchange", false, 1500ms},
        {"a server that dies during authentication",
         [](ScriptedSshConnection& c) {
             serveUntilAuthentication(c);
             c.readPacketNumbered(50);  // the public-key request: and the server goes
         },
         "was closed during authentication", true, 10s, true},
        {"a peer that closes before any identification", [](ScriptedSshConnection&) {},
         "was closed before the server sent an SSH identification", false, 10s, true},
        {"a peer that is no SSH server",
         [](ScriptedSshConnection& c) { c.sendRaw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); },
         "was closed without an SSH identification: the peer sent \"HTTP/1.1 400 Bad Request\"", false, 10s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<Clock::time_point> closedAt;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            c.script(conn);
            if (c.serverEnds) {
                closedAt.set_value(Clock::now());
                return;
            }
            // Whatever the client still sends is dropped; what counts is when its socket closes.
            conn.waitForClose(30s);
            closedAt.set_value(Clock::now());
        });
        std::vector<common::SshKeyPair> identities;
        if (c.withKey) identities.push_back(key("ed25519"));
        const std::string error = connectFailure(server.port(), acceptingContext(), c.timeout, identities);
        const auto failedAt = Clock::now();
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        EXPECT_EQ(error.find("The application encountered an error"), std::string::npos) << error;
        EXPECT_EQ(error.find("Authentication failed"), std::string::npos) << error;
        // Released at once: not left to the transport's idle time-out.
        auto closed = closedAt.get_future();
        ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
        EXPECT_LT(closed.get() - failedAt, 3s);
        EXPECT_EQ(server.finish(), "");
    }
    EXPECT_TRUE(waitUntil([] { return activeConnections() == 0; }));
}

TEST(ConnectionEnds, AnEngineThatCouldNotStartSaysWhyAndStartsLater) {
    common::Log::isInfoEnabled();  // the logging context is made before threads are refused
    auto engine = std::make_shared<nio::SshEngine>();
    {
        common::Threads::RefuseStartsForTesting refuse;
        const auto start = Clock::now();
        EXPECT_FALSE(engine->startup({}));
        EXPECT_LT(Clock::now() - start, 10s);  // nothing waits for a thread that never ran
    }
    const std::string startError = common::printableErrorChain(engine->getStartupError());
    const std::string systemText = std::make_error_code(std::errc::resource_unavailable_try_again).message();
    EXPECT_NE(startError.find(systemText), std::string::npos) << startError;

    auto context = std::make_shared<client::SshClientContext>(engine, common::SecurityLevel::WEAK);
    context->setHostKeyVerification(std::make_shared<RecordingVerification>());
    {
        ScriptedSshServer server([](ScriptedSshConnection&) {});
        const std::string error = connectFailure(server.port(), context, 5s);
        EXPECT_EQ(error.find("Unable to allocate thread"), std::string::npos) << error;
        EXPECT_NE(error.find("The SSH engine is not started"), std::string::npos) << error;
        EXPECT_NE(error.find(systemText), std::string::npos) << error;
        server.finish();
    }
    // A later start that succeeds serves connects.
    ASSERT_TRUE(engine->startup({}));
    EXPECT_EQ(engine->getStartupError(), nullptr);
    {
        ScriptedSshServer server([](ScriptedSshConnection& c) {
            serveUntilAuthentication(c);
            c.waitForClose();
        });
        EXPECT_EQ(connectFailure(server.port(), context, 10s), "connected");
        EXPECT_EQ(server.finish(), "");
    }
    engine->shutdownNow(false, 0);
}

// SSH_MSG_IGNORE with a string of the given size: output for a server that reads nothing.
class BulkIgnore : public common::SshMessage {
public:
    explicit BulkIgnore(std::size_t size) : size_(size) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(2);
        buffer.putInt(static_cast<std::int32_t>(size_));
        const std::vector<std::uint8_t> data(size_, 'x');
        buffer.put(std::span<const std::uint8_t>(data));
        return true;
    }
    void messageSent(std::int64_t) override {}
    std::size_t heldBytes() const override { return size_; }

private:
    std::size_t size_;
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(ConnectionEnds, ACloseAgainstAServerThatNeverReadsEndsOnceWithinItsWait) {
    // The server stops reading, the client's output backs up below the queue's bound, and the
    // server keeps sending: the DISCONNECT cannot leave. The close waits for it once (60 s), closes
    // the socket and returns; meanwhile the unread input is neither decoded nor spun on.
    std::promise<void> backedUp, closed;
    std::promise<ScriptedSshConnection::FloodResult> flooded;
    std::promise<bool> sawEnd;
    ScriptedSshServer server([&](ScriptedSshConnection& conn) {
        serveUntilAuthentication(conn);
        backedUp.get_future().wait();
        const auto ignore = payloadOf(2, [](auto& w) { w.writeString(std::string(1000, 'i')); });
        flooded.set_value(conn.flood(ignore, std::size_t{1} << 30, 2s));
        closed.get_future().wait();
        sawEnd.set_value(conn.waitForClose(10s));
    });
    auto client = connectTo(server.port(), acceptingContext());
    auto transport = client->getConnection()->getTransport();
    // Output until the socket takes no more, then a little more, well below the bound.
    for (int i = 0; i < 4096; ++i) {
        transport->postMessage(std::make_shared<BulkIgnore>(16 * 1024));
        if (i % 16 == 15 && !waitUntil([&] { return transport->getQueuedBytes() == 0; }, 300ms)) break;
    }
    ASSERT_GT(transport->getQueuedBytes(), 0u);
    for (int i = 0; i < 8; ++i) transport->postMessage(std::make_shared<BulkIgnore>(16 * 1024));
    ASSERT_LT(transport->getQueuedBytes(), ssh::TransportProtocol::MAX_QUEUED_BYTES);
    backedUp.set_value();
    std::this_thread::sleep_for(500ms);  // the flood is under way

    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    client->close();
    const auto waited = Clock::now() - start;
    const double cpu = cpuSeconds() - cpuBefore;
    EXPECT_FALSE(client->isConnected());
    EXPECT_GE(waited, 55s);
    EXPECT_LT(waited, 70s);
    // A generous bound: a client that spins on its unread input uses about the whole wait.
    EXPECT_LT(cpu, std::chrono::duration<double>(waited).count() / 4) << cpu << " s of CPU";
    // Once: neither a second close nor the destructor waits again.
    const auto again = Clock::now();
    client->close();
    client.reset();
    EXPECT_LT(Clock::now() - again, 5s);
    closed.set_value();
    auto end = sawEnd.get_future();
    ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(end.get());
    EXPECT_EQ(server.finish(), "");
    EXPECT_TRUE(waitUntil([] { return activeConnections() == 0; }));
}

}  // namespace
}  // namespace quorlin::test
