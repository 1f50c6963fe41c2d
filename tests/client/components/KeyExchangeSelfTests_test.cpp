// The key-exchange self-tests run in the background: a method whose test fails is left out with
// its line, a context is made while they run and its connection's KEXINIT waits for them, and the
// groups the fixed-group methods tried are not tried again by the group exchange's prime probe.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/ClientFixtures.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/components/Curve25519SHA256Client.h"
#include "client/components/DhPrimeSizeProbe.h"
#include "client/components/KeyExchangeSelfTests.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/LogCapture.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Exceptions.h"
#include "common/util/Threads.h"
#include "nio/SshEngine.h"
#include "support/Latch.h"
#include "support/ScriptedSshServer.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

// curve25519-sha256 whose self-test first runs `before`.
class TestedCurve : public client::Curve25519SHA256Client {
public:
    explicit TestedCurve(std::function<void()> before) : before_(std::move(before)) {}
    // The hook runs ahead of the real test, so it can hold the test up for as long as it blocks.
    // An empty hook is skipped, since calling an empty std::function would throw.
    void test() override {
        if (before_) before_();
        client::Curve25519SHA256Client::test();
    }

private:
    std::function<void()> before_;
};

// A method of its own name and hash whose self-test runs `test` (and nothing else works).
class NamedMethod : public client::SshKeyExchangeClient {
public:
    // Registered at the WEAK level, so a context made with that level would offer it if its
    // self-test passed; its absence then comes from the test's failure.
    NamedMethod(std::string name, std::string hash, std::function<void()> test)
        : SshKeyExchangeClient(std::move(hash), common::SecurityLevel::WEAK, 1), name_(std::move(name)), test_(std::move(test)) {}
    std::string getAlgorithm() const override { return name_; }
    std::string getProvider() const override { return "none"; }
    void init(ssh::KeyExchangePort&, const std::string&, const std::string&, std::span<const std::uint8_t>,
              std::span<const std::uint8_t>, bool, bool) override {}
    bool processMessage(std::span<const std::uint8_t>) override { return false; }
    // Called without a check for emptiness, so the constructor must be given a callable test.
    void test() override { test_(); }

private:
    const std::string name_;
    const std::function<void()> test_;
};

// Hands out a new instance from every create call. The key is given separately from the instance,
// so the caller has to keep it equal to the name that the made method reports.
class Factory : public client::SshKeyExchangeClientFactory {
public:
    Factory(std::string name, std::function<std::unique_ptr<ssh::SshKeyExchange>()> make)
        : name_(std::move(name)), make_(std::move(make)) {}
    std::unique_ptr<ssh::SshKeyExchange> create() override { return make_(); }
    std::vector<std::string> getKeys() const override { return {name_}; }

private:
    const std::string name_;
    const std::function<std::unique_ptr<ssh::SshKeyExchange>()> make_;
};

// The hook is copied into the factory and again into each instance. Whatever it captures by
// reference must outlive the self-test run.
std::shared_ptr<Factory> curve(std::function<void()> before = {}) {
    return std::make_shared<Factory>("curve25519-sha256", [before] { return std::make_unique<TestedCurve>(before); });
}

std::vector<std::string> selfTestLines(const common::test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& l : log.lines)
        if (l.find("(client)") != std::string::npos) lines.push_back(l);
    return lines;
}

TEST(KeyExchangeSelfTests, AMethodWhoseTestFailsIsLeftOutWithItsLine) {
    // Atomic because the self-tests may run on other threads.
    std::atomic<int> oddHashTests{0};
    client::KeyExchangeSelfTests::Factories factories = {
        curve(),
        std::make_shared<Factory>("broken-kex",
                                  [] {
                                      return std::make_unique<NamedMethod>("broken-kex", "SHA-256", [] {
                                          // The exception's message becomes the end of the
                                          // method's log line, as the expected lines below show.
                                          throw common::IOException(std::string("DH KeyPairGenerator not available"));
                                      });
                                  }),
        std::make_shared<Factory>("odd-hash-kex", [&] {
            return std::make_unique<NamedMethod>("odd-hash-kex", "SHA-999", [&] { ++oddHashTests; });
        }),
    };
    auto& manager = common::ComponentManager::getInstance();
    // Both ways of running must give the same registry and the same lines.
    for (bool threads : {true, false}) {
        common::test::LogCapture log(common::Log::Level::INFO);
        std::shared_ptr<client::KeyExchangeSelfTests> run;
        if (threads) {
            run = client::KeyExchangeSelfTests::start(factories, &manager);
        } else {
            // Without threads the tests run before start returns.
            common::Threads::RefuseStartsForTesting refuse;
            // The refusal lasts only for this block, which is enough because the tests have
            // already finished when start returns.
            run = client::KeyExchangeSelfTests::start(factories, &manager);
            EXPECT_TRUE(run->finished());
        }
        // Nothing else waits for the threaded run, so registry() must not return before the tests
        // are done. The log is read after it for the same reason.
        EXPECT_EQ(run->registry().toArray(), std::vector<std::string>{"curve25519-sha256"});
        // The lines follow the order of the factories, not the order in which the tests happen to
        // finish on their threads.
        EXPECT_EQ(selfTestLines(log),
                  (std::vector<std::string>{
                      "INFO    curve25519-sha256 (client) will be supported using Vask Provider ",
                      "INFO    broken-kex (client) will not be supported: DH KeyPairGenerator not available",
                      "INFO    odd-hash-kex (client) will not be supported: Hash algorithm SHA-999 is not supported"}));
        // Given the run, the context takes its methods from there, so only the one surviving
        // method is offered, not the usual full list.
        client::SshClientContext context(nullptr, manager, common::SecurityLevel::WEAK, run);
        EXPECT_EQ(context.supportedKeyExchanges().toArray(), std::vector<std::string>{"curve25519-sha256"});
    }
    // A hash that is not there keeps the method's own test from running.
    EXPECT_EQ(oddHashTests.load(), 0);
}

TEST(KeyExchangeSelfTests, TheKexInitWaitsForTestsStillRunningWhenTheContextWasMade) {
    // Declared before the run, because the self-test waits on it by reference. Until it is opened
    // the only method's test cannot finish.
    Latch gate;
    std::atomic<bool> opened{false};
    auto run = client::KeyExchangeSelfTests::start({curve([&] { gate.wait(); })}, &common::ComponentManager::getInstance());
    auto context = std::make_shared<client::SshClientContext>(nio::SshEngine::getDefaultInstance(),
                                                              common::ComponentManager::getInstance(),
                                                              common::SecurityLevel::WEAK, run);
    // Made without waiting for the test.
    EXPECT_FALSE(run->finished());
    context->setHostKeyVerification(std::make_shared<RecordingVerification>());
    const auto hostKey = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0);

    // Written by the server's script and read by the test only after server.finish().
    bool earlyPacket = false;
    std::string offered;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        c.sendKexInit();
        // Both lines and the server's KEXINIT are through: the client still sends nothing.
        try {
            // Here the timeout is the good outcome: readPacket throws after 300 ms of silence and
            // the flag stays false. A packet within that time would be a KEXINIT sent before the
            // tests had finished.
            c.readPacket(300ms);
            earlyPacket = true;
        } catch (const std::exception&) {
        }
        opened = true;
        // Lets the self-test go on; the KEXINIT read next can only come after this.
        gate.open();
        auto kexInit = c.readPacket();
        // Decoded before the packet is moved into takeClientKexInit on the next line.
        offered = ssh::decodeKexInit(kexInit).keyExchanges;
        c.takeClientKexInit(std::move(kexInit));
        c.serverKeyExchange(hostKey, "ssh-ed25519");
        c.acceptService();
        // A userauth failure that names publickey as the method left, with no partial success. It
        // answers the client's first authentication request, so the client ends up connected but
        // not logged in.
        common::ByteArrayWriter failure;
        failure.write(51);
        failure.writeString("publickey");
        failure.writeBoolean(false);
        c.sendPacket(failure.toByteArray());
        // Keeps the server's end open until the client closes, so that the isConnected check does
        // not race with a disconnect.
        c.waitForClose();
    });
    // The connect timeout has to be well above the 300 ms for which the script holds the key
    // exchange back.
    auto client = client::SshClient::SshClientBuilder::create()
                      .withHost("127.0.0.1")
                      .withPort(server.port())
                      .withSshContext(context)
                      .withConnectTimeout(10s)
                      .build();
    EXPECT_TRUE(client->isConnected());
    client->close();
    EXPECT_EQ(server.finish(), "");
    EXPECT_FALSE(earlyPacket);
    EXPECT_TRUE(opened.load());
    // Only the first name is compared, as others may follow a comma. Without a comma, find returns
    // npos and substr yields the whole list.
    EXPECT_EQ(offered.substr(0, offered.find(',')), "curve25519-sha256");
    // No method from the process's own self-tests may slip in beside the run that was passed to
    // the context.
    EXPECT_EQ(offered.find("diffie-hellman"), std::string::npos);
}

TEST(KeyExchangeSelfTests, ThePrimeSizeProbeTakesTheGroupsTheSelfTestsTried) {
    // The process's self-tests, as the first context of a process starts them.
    client::SshClientContext(nullptr, common::SecurityLevel::WEAK).supportedKeyExchanges();
    // The counts are shared by the whole process, which is how the probe can learn what the
    // self-tests have already tried.
    auto& trials = client::DhGroupTrials::processTrials();
    for (const auto& p : common::DiffieHellmanGroups::allDefaultGroups())
        if (p.bitLength() != 1536) {
            EXPECT_EQ(trials.trialsOf(p), 1) << p.bitLength();  // group 14 once for its two methods
        }
    auto& probe = client::DhPrimeSizeProbe::processProbe();
    // Must come after the self-tests: a probe that ran first would have to try every group itself,
    // and the counts would no longer show that results are reused.
    probe.verifyDHPrimeThresholds();
    // The limits span the smallest and largest groups, 1024 and 8192 bits, although the probe
    // tried neither of them itself.
    EXPECT_EQ(probe.minSupportedPrimeBits(), 1024);
    EXPECT_EQ(probe.maxSupportedPrimeBits(), 8192);
    // Only the 1536-bit group, which no fixed-group method uses, was tried by the probe.
    for (const auto& p : common::DiffieHellmanGroups::allDefaultGroups()) EXPECT_EQ(trials.trialsOf(p), 1) << p.bitLength();
}

}  // namespace
}  // namespace quorlin::test
