// The transport against real servers on loopback: every cipher and MAC the servers share with
// us (forced on sshd's side, one by one on the client's for Dropbear), a re-key in each, strict
// key exchange, and the server's own re-key.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/ClientFixtures.h"
#include "client/SshClientContext.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/TransportProtocol.h"
#include "support/Peers.h"
#include "support/Process.h"
#include "support/ScopedProperties.h"
#include "common/util/Text.h"

namespace quorlin::test {
namespace {

using common::EventCodes;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// The names OpenSSH supports of a kind ("cipher", "mac"), which its sshd accepts when configured.
std::vector<std::string> opensshNames(const std::string& kind) { return lines(runChecked({"ssh", "-Q", kind})); }

std::vector<std::string> shared(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
    std::vector<std::string> out;
    for (const auto& n : ours)
        if (n != "none" && std::find(theirs.begin(), theirs.end(), n) != theirs.end()) out.push_back(n);
    return out;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += (s.empty() ? "" : ",") + n;
    return s;
}

struct Forced {
    std::string cipher;
    std::string mac;  // empty for a cipher with its own tag
};

// A context that offers only the cipher and MAC, re-keys after 100 packets and records events.
std::shared_ptr<client::SshClientContext> forcedContext(const Forced& f, const std::shared_ptr<EventRecorder>& events) {
    auto context = acceptingContext();
    context->setConnectionListener(events);
    context->setPreferredCipherCS(context->supportedCiphersCS().order({f.cipher}));
    context->setPreferredCipherSC(context->supportedCiphersSC().order({f.cipher}));
    if (!f.mac.empty()) {
        context->setPreferredMacCS(context->supportedMacsCS().order({f.mac}));
        context->setPreferredMacSC(context->supportedMacsSC().order({f.mac}));
    }
    context->setKeyExchangePacketLimit(100);
    return context;
}

// Connects and authenticates (servers re-key only authenticated connections), checks the
// negotiated names, sends enough packets for the client to re-key, and checks that the second
// exchange completes on the same connection.
// Without a key the connection stays unauthenticated (Dropbear re-keys such connections too).
void connectAndRekey(int port, const Forced& f, const TestKey* key) {
    SCOPED_TRACE(f.cipher + " / " + (f.mac.empty() ? "<implicit>" : f.mac));
    auto events = std::make_shared<EventRecorder>();
    auto c = key ? connectTo(port, forcedContext(f, events), currentUserName(), {key->pair})
                 : connectTo(port, forcedContext(f, events));
    if (key) {
        ASSERT_TRUE(c->isAuthenticated());
    }
    ASSERT_TRUE(events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 1));
    EXPECT_EQ(events->attribute("USING_CS_CIPHER"), f.cipher);
    EXPECT_EQ(events->attribute("USING_SC_CIPHERC"), f.cipher);
    EXPECT_EQ(events->attribute("USING_CS_MAC"), f.mac.empty() ? "<implicit>" : f.mac);
    auto transport = c->getConnection()->getTransport();
    for (int i = 0; i < 110; ++i) transport->postMessage(std::make_shared<IgnoreMessage>());
    EXPECT_TRUE(events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 2)) << "no re-key";
    EXPECT_TRUE(c->isConnected());
    c->close();
    EXPECT_FALSE(c->isConnected());
}

std::vector<std::string> ourCiphers() { return acceptingContext()->supportedCiphersCS().toArray(); }
std::vector<std::string> ourMacs() { return acceptingContext()->supportedMacsCS().toArray(); }

bool hasOwnTag(const std::string& cipher) {
    return cipher.find("gcm") != std::string::npos || cipher.find("chacha20") != std::string::npos;
}

class SshdCipher : public ::testing::TestWithParam<std::string> {};

TEST_P(SshdCipher, EveryMacWithARekey) {
    const std::string cipher = GetParam();
    const auto ciphers = shared(ourCiphers(), opensshNames("cipher"));
    ASSERT_NE(std::find(ciphers.begin(), ciphers.end(), cipher), ciphers.end()) << cipher << " is not offered by both sides";
    const auto macs = shared(ourMacs(), opensshNames("mac"));
    ASSERT_FALSE(macs.empty());
    SshdPeer sshd(SshdOptions{{"Ciphers " + cipher, "MACs " + join(macs)}, {}});
    TempDir dir;
    const auto key = makeKey(dir, "ed25519");
    sshd.authorizeKey(key.publicLine);
    if (hasOwnTag(cipher)) {
        connectAndRekey(sshd.port(), {cipher, ""}, &key);
        return;
    }
    for (const auto& mac : macs) connectAndRekey(sshd.port(), {cipher, mac}, &key);
}

// The CBC ciphers OpenSSH knows are off in our default registries, so they are not offered.
INSTANTIATE_TEST_SUITE_P(Ciphers, SshdCipher,
                         ::testing::Values("aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
                                           "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (auto& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// sshd with an authorized ed25519 key, and a context that records its connection's events.
struct AuthenticatingSshd {
    explicit AuthenticatingSshd(std::vector<std::string> config = {})
        : sshd(SshdOptions{std::move(config), {}}), key(makeKey(dir, "ed25519")) {
        sshd.authorizeKey(key.publicLine);
        context->setConnectionListener(events);
    }
    std::unique_ptr<client::SshClient> connect() { return connectTo(sshd.port(), context, currentUserName(), {key.pair}); }

    SshdPeer sshd;
    TempDir dir;
    TestKey key;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<client::SshClientContext> context = acceptingContext();
};

TEST(SshdTransport, StrictKeyExchangeAndTheServersOwnRekey) {
    // sshd re-keys an authenticated connection itself after a second.
    AuthenticatingSshd server({"RekeyLimit default 1"});
    auto& events = server.events;
    auto c = server.connect();
    ASSERT_TRUE(c->isAuthenticated());
    auto transport = c->getConnection()->getTransport();
    EXPECT_TRUE(transport->isStrictKex());
    EXPECT_TRUE(events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 2, std::chrono::seconds(15)));
    EXPECT_TRUE(c->isConnected());
    c->close();
}

TEST(SshdTransport, DelayedCompressionSurvivesRekeysAfterAuthentication) {
    // zlib@openssh.com starts after authentication; the re-keys that follow (ours after 100
    // packets, the server's after two seconds) keep it on in both directions.
    AuthenticatingSshd server({"Compression yes", "RekeyLimit default 2"});
    auto& events = server.events;
    server.context->setPreferredCompressionCS("zlib@openssh.com");
    server.context->setPreferredCompressionSC("zlib@openssh.com");
    server.context->setKeyExchangePacketLimit(100);
    auto c = server.connect();
    ASSERT_TRUE(c->isAuthenticated());
    EXPECT_EQ(events->attribute("USING_CS_COMPRESSION"), "zlib@openssh.com");
    auto transport = c->getConnection()->getTransport();
    for (int i = 0; i < 110; ++i) transport->postMessage(std::make_shared<IgnoreMessage>());
    EXPECT_TRUE(events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 3, std::chrono::seconds(20)));
    for (int i = 0; i < 10; ++i) transport->postMessage(std::make_shared<IgnoreMessage>());
    EXPECT_TRUE(events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 4, std::chrono::seconds(20)));
    EXPECT_TRUE(c->isConnected());
    EXPECT_EQ(events->count(EventCodes::EVENT_RECEIVED_DISCONNECT), 0);
    c->close();
}

TEST(SshdTransport, IsolationNegotiatesFromTheListsActuallySent) {
    ScopedProperties properties;
    properties.set("mirvane.Isolate", "true");
    properties.set("mirvane.IsolatedKex", "curve25519-sha256");
    properties.set("mirvane.IsolatedCipher", "aes128-ctr");
    properties.set("mirvane.IsolatedMac", "hmac-sha2-256");
    properties.set("mirvane.IsolatedPublicKey", "ssh-ed25519");
    AuthenticatingSshd server;
    auto& events = server.events;
    server.context->setKeyExchangePacketLimit(100);
    auto c = server.connect();
    // The first KEXINIT went out with the full lists: the choice is made from them.
    EXPECT_EQ(events->attribute("USING_CS_CIPHER"), "aes256-ctr");
    auto transport = c->getConnection()->getTransport();
    for (int i = 0; i < 110; ++i) transport->postMessage(std::make_shared<IgnoreMessage>());
    ASSERT_TRUE(events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 2));
    // The re-key offers only the isolated algorithms.
    EXPECT_EQ(events->attribute("USING_CS_CIPHER"), "aes128-ctr");
    EXPECT_EQ(events->attribute("USING_CS_MAC"), "hmac-sha2-256");
    EXPECT_TRUE(c->isConnected());
}

TEST(SshdTransport, ARekeyFallingDueDuringTheCloseDoesNotHoldUpTheDisconnect) {
    // The packets queued before the close reach the re-key limit while the disconnect waits
    // behind them: no re-key starts on a closing connection, so the server gets our reason.
    AuthenticatingSshd server;
    server.context->setKeyExchangePacketLimit(100);
    server.context->setIdleAuthenticationTimeoutSeconds(3);
    auto c = server.connect();
    ASSERT_TRUE(c->isAuthenticated());
    auto transport = c->getConnection()->getTransport();
    for (int i = 0; i < 300; ++i) transport->postMessage(std::make_shared<IgnoreMessage>());
    c->close();
    EXPECT_TRUE(waitUntil([&] { return server.sshd.log().find("Received disconnect") != std::string::npos; }));
    EXPECT_NE(server.sshd.log().find("By Application"), std::string::npos) << server.sshd.log();
}

// Posts from several threads at once, through re-keys that hold the normal queue: each message is
// written, in the order its thread posted it, whichever post asked for the write event.
class CountedMessage : public IgnoreMessage {
public:
    CountedMessage(std::mutex& lock, std::vector<int>& sentOrder, int index)
        : lock_(lock), sentOrder_(sentOrder), index_(index) {}
    void messageSent(std::int64_t) override {
        std::lock_guard<std::mutex> g(lock_);
        sentOrder_.push_back(index_);
    }

private:
    std::mutex& lock_;
    std::vector<int>& sentOrder_;
    const int index_;
};

TEST(SshdTransport, PostsFromManyThreadsThroughRekeysAreAllWrittenInOrder) {
    constexpr int kThreads = 4, kEach = 2000;
    AuthenticatingSshd server;
    server.context->setKeyExchangePacketLimit(1000);
    auto c = server.connect();
    ASSERT_TRUE(c->isAuthenticated());
    auto transport = c->getConnection()->getTransport();
    std::mutex lock;
    std::vector<std::vector<int>> sent(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) transport->postMessage(std::make_shared<CountedMessage>(lock, sent[t], i));
        });
    for (auto& p : posters) p.join();
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return std::all_of(sent.begin(), sent.end(), [](const auto& s) { return s.size() == kEach; });
    }, std::chrono::seconds(30)));
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& s : sent) EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "written out of order";
    }
    EXPECT_GE(server.events->count(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE), 5);
    EXPECT_TRUE(c->isConnected());
    c->close();
}

TEST(DropbearTransport, EverySharedCipherAndMacWithARekey) {
    DropbearPeer dropbear;
    // Dropbear's lists come from its own KEXINIT; each shared pair is then forced on our side.
    auto events = std::make_shared<EventRecorder>();
    auto context = acceptingContext();
    context->setConnectionListener(events);
    auto first = connectTo(dropbear.port(), context);
    const auto theirCiphers = common::text::split(events->attribute("REMOTE_CIPHERS_CS"), ",", false);
    const auto theirMacs = common::text::split(events->attribute("REMOTE_CS_MACS"), ",", false);
    first->close();
    const auto ciphers = shared(ourCiphers(), theirCiphers);
    const auto macs = shared(ourMacs(), theirMacs);
    ASSERT_FALSE(ciphers.empty());
    for (const auto& cipher : ciphers) {
        if (hasOwnTag(cipher)) {
            connectAndRekey(dropbear.port(), {cipher, ""}, nullptr);
            continue;
        }
        for (const auto& mac : macs) connectAndRekey(dropbear.port(), {cipher, mac}, nullptr);
    }
}

}  // namespace
}  // namespace quorlin::test
