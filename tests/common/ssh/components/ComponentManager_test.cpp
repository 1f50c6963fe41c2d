/*
 * Checks the real component manager: which algorithms it registers, in what order they are
 * offered, and what it logs while deciding. Most expectations compare a registry with fixed name
 * tables, first as registered and then after a security level has filtered and sorted it. The
 * tests work on copies of the shared manager's registries, or on a manager of their own where
 * system properties must be in place before init. Log capture has to start before the call whose
 * lines are counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "LogCapture.h"
#include "common/ssh/components/NoneCipher.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/ssh/components/vask/VaskProvider.h"
#include "common/util/SystemProperties.h"

namespace quorlin::common {
namespace {

using Names = std::vector<std::string>;

// The RIPEMD-160 MACs pass their self-test only where the provider offers RIPEMD-160.
bool providerDependent(const std::string& n) { return n.rfind("hmac-ripemd160", 0) == 0; }

// Drops a provider-dependent name from the expected list when the registry lacks it, and keeps the
// order of the rest. Any other name that is absent stays in the result, so the comparison in the
// test fails.
template <typename T>
Names expectedPresent(const ComponentFactory<T>& registry, const Names& all) {
    Names out;
    for (const auto& n : all)
        if (!providerDependent(n) || registry.contains(n)) out.push_back(n);
    return out;
}

std::string join(const Names& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ",") + n;
    return s;
}

// The order in which the manager returns the ciphers before a security level is applied. CBC
// ciphers are missing because the list holds only what is registered by default.
const Names kCipherManagerOrder = {"none", "aes128-ctr", "aes128-gcm@openssh.com", "aes192-ctr", "aes256-ctr",
                                   "aes256-gcm@openssh.com", "3des-ctr", "chacha20-poly1305@openssh.com"};
// The same eight names once configureSecurityLevel(WEAK) has sorted them.
const Names kCipherEffective = {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                                "aes256-ctr", "aes192-ctr", "aes128-ctr", "none", "3des-ctr"};
const Names kMacEffective = {
    "hmac-sha2-512-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-512-96", "hmac-sha2-256-etm@openssh.com",
    "user@example.com", "hmac-sha2-256", "hmac-sha2-256-96", "umac-128-etm@openssh.com", "umac-96-etm@openssh.com",
    "umac-64-etm@openssh.com", "umac-32-etm@openssh.com", "umac-128@openssh.com", "umac-96@openssh.com",
    "umac-64@openssh.com", "umac-32@openssh.com", "umac-128", "umac-96", "umac-64", "umac-32",
    "hmac-sha1-etm@openssh.com", "hmac-sha1-96", "hmac-sha1", "hmac-ripemd160-etm@openssh.com", "hmac-ripemd160",
    "hmac-md5-etm@openssh.com", "hmac-md5", "none", "hmac-md5-96"};
const Names kPublicKeyEffective = {
    "ssh-ed25519", "ssh-ed448", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "rsa-sha2-512",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com", "rsa-sha2-256", "rsa-sha2-512-cert-v01@openssh.com",
    "rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa", "ssh-dss",
    "ssh-ed25519-cert-v01@openssh.com"};

TEST(ComponentManagerTest, EffectiveOrdersAndNameListsOfAWeakContext) {
    auto& m = ComponentManager::getInstance();
    // Each registry is held by value, so applying a level here does not change what later tests
    // get from the shared manager.
    for (auto ciphers : {m.supportedSsh2CiphersCS(), m.supportedSsh2CiphersSC()}) {
        EXPECT_EQ(ciphers.toArray(), expectedPresent(ciphers, kCipherManagerOrder));
        ciphers.configureSecurityLevel(SecurityLevel::WEAK);
        const auto expected = expectedPresent(ciphers, kCipherEffective);
        EXPECT_EQ(ciphers.toArray(), expected);
        EXPECT_EQ(ciphers.list(std::nullopt), join(expected));
        // 3des-ctr is last in the expected order, so moving it to the front leaves all the others
        // except that last entry behind it.
        EXPECT_EQ(ciphers.list("3des-ctr"), join(Names{"3des-ctr"}) + "," +
                                                join(Names(expected.begin(), expected.end() - 1)));
    }
    for (auto macs : {m.supportedHMacsCS(), m.supportedHMacsSC()}) {
        macs.configureSecurityLevel(SecurityLevel::WEAK);
        const auto expected = expectedPresent(macs, kMacEffective);
        EXPECT_EQ(macs.toArray(), expected);
        EXPECT_EQ(macs.list(std::nullopt), join(expected));
    }
    auto keys = m.supportedPublicKeys();
    keys.configureSecurityLevel(SecurityLevel::WEAK);
    auto expected = kPublicKeyEffective;
    EXPECT_EQ(keys.toArray(), expected);
    EXPECT_NE(keys.getInstance("ssh-dss"), nullptr);  // registered ...
    // The array still holds ssh-dss, but the name list sent to a peer must not, so it is removed
    // before the two are compared.
    expected.erase(std::remove(expected.begin(), expected.end(), "ssh-dss"), expected.end());
    EXPECT_EQ(keys.list("ssh-dss"), join(expected));  // ... but never offered, not even when preferred
    // SHA digests are registered under two spellings each, with and without the hyphen, which is
    // why nine names stand for five algorithms.
    EXPECT_EQ(m.supportedDigests().toArray(),
              (Names{"MD5", "SHA-1", "SHA1", "SHA-256", "SHA256", "SHA-384", "SHA384", "SHA-512", "SHA512"}));
}

// Offers a pass-through cipher under a name the manager does not use, so it can be traced if it
// leaks from a copy into the shared registry.
struct NoneHmacLikeCipherFactoryForTest : SshCipherFactory {
    std::unique_ptr<SshCipher> create() override { return std::make_unique<NoneCipher>(); }
    std::vector<std::string> getKeys() const override { return {"test-cipher"}; }
};

TEST(ComponentManagerTest, CopiesAreIndependentAndSingletonIsShared) {
    ComponentManager* seen[2] = {nullptr, nullptr};
    // Two threads ask for the instance at about the same time and must get the same address. Each
    // writes its own slot, and the slots are read only after both joins, so no lock is needed.
    std::thread a([&] { seen[0] = &ComponentManager::getInstance(); });
    std::thread b([&] { seen[1] = &ComponentManager::getInstance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    auto& m = *seen[0];
    auto copy = m.supportedSsh2CiphersCS();
    // The copy is both narrowed and extended, so the checks below would notice a shared name list
    // as well as a shared set of factories.
    copy.removeAllBut("none");
    copy.add(std::make_shared<NoneHmacLikeCipherFactoryForTest>());
    EXPECT_EQ(m.supportedSsh2CiphersCS().toArray(), expectedPresent(copy, kCipherManagerOrder));
    EXPECT_FALSE(m.supportedSsh2CiphersCS().contains("test-cipher"));
    // A SHA-1 digest is 20 bytes long even when no data has been added.
    EXPECT_EQ(m.getDigest("SHA-1")->doFinal().size(), 20u);
    EXPECT_THROW(m.getDigest("SHA-3"), SshException);
    EXPECT_TRUE(m.isDisabled("ssh-dss"));
    EXPECT_FALSE(m.isDisabled("ssh-rsa"));
}

TEST(ComponentManagerTest, SwitchesAndSelfTestLines) {
    // The switches must be set before init, which decides what gets registered.
    SystemProperties::set("disable.aes128-ctr", "false");  // any value disables
    SystemProperties::set("disable.hmac-md5-96", "");
    // DEBUG level is needed because the lines for disabled algorithms are written at that level.
    test::LogCapture log(Log::Level::DEBUG);
    // A manager of its own is used because the shared one may have been initialised by an earlier
    // test, without these switches.
    VaskComponentManager m;
    m.init();
    // Cleared before the first check, so that a failure cannot leave the switches set for later
    // tests.
    SystemProperties::clear("disable.aes128-ctr");
    SystemProperties::clear("disable.hmac-md5-96");

    EXPECT_FALSE(m.supportedSsh2CiphersCS().contains("aes128-ctr"));
    EXPECT_FALSE(m.supportedSsh2CiphersSC().contains("aes128-ctr"));
    EXPECT_FALSE(m.supportedHMacsCS().contains("hmac-md5-96"));
    // No property was set for this one; it is missing because its factory is off by default.
    EXPECT_FALSE(m.supportedSsh2CiphersCS().contains("aes128-cbc"));
    EXPECT_TRUE(m.supportedSsh2CiphersCS().contains("3des-ctr"));

    EXPECT_EQ(log.count("INFO Leaving provider configuration as running a native build."), 1);
    // Ciphers and MACs are set up once for each direction, so a line about one of them is expected
    // twice.
    EXPECT_EQ(log.count("DEBUG    aes128-ctr WILL NOT be supported because it has been explicitly disabled by a "
                        "system property"),
              2);
    EXPECT_EQ(log.count("DEBUG    aes128-cbc WILL NOT be supported because it has been disabled by default by the "
                        "vendor. It may be re-enabled programatically."),
              2);
    EXPECT_EQ(log.count("INFO    3des-ctr will be supported using Vask Provider default"), 2);
    EXPECT_EQ(log.count("INFO    hmac-sha2-256 will be supported using Vask Provider default"), 2);
    EXPECT_EQ(log.count("INFO    none will be supported"), 2);  // the MAC; the "none" cipher logs nothing
    EXPECT_EQ(log.countPrefix("INFO    none will be supported using"), 0);
    // Digests have no direction, so there is one line. The second spelling, SHA1, gets none of its
    // own, as the next check shows.
    EXPECT_EQ(log.count("INFO    SHA-1 will be supported using Vask Provider default"), 1);
    EXPECT_EQ(log.countPrefix("INFO    SHA1 "), 0);
    // A disabled algorithm must not appear at INFO level at all, whatever the wording.
    EXPECT_EQ(log.countPrefix("INFO    aes128-ctr"), 0);

    // The setup steps in the order they must be logged, with server-to-client before
    // client-to-server in both pairs.
    const Names steps = {"INFO Initializing SSH2 server->client ciphers", "INFO Initializing SSH2 client->server ciphers",
                         "INFO Initializing SSH2 server->client HMACs", "INFO Initializing SSH2 client->server HMACs",
                         "INFO Initializing public keys", "INFO Initializing digests",
                         "INFO Initializing Secure Random Number Generator"};
    // Collects each line that starts with this text, so an added, missing or repeated step fails
    // as well as a changed order.
    Names seen;
    for (const auto& l : log.lines)
        if (l.rfind("INFO Initializing", 0) == 0) seen.push_back(l);
    EXPECT_EQ(seen, steps);
}

TEST(ComponentManagerTest, FailingSelfTestIsLeftOutWithItsReason) {
    struct Broken : SshCipherFactory {
        std::unique_ptr<SshCipher> create() override { throw IOException("Algorithm not supported:X/Y/Z"); }
        std::vector<std::string> getKeys() const override { return {"broken-cipher"}; }
    } broken;
    test::LogCapture log(Log::Level::INFO);
    // The exception from create must not escape. It turns into a false result, and its message is
    // appended to the log line.
    EXPECT_FALSE(VaskComponentManager::testVaskCipher(broken));
    // A failed self-test is reported at INFO, unlike a disabled algorithm, which shows only at
    // DEBUG.
    EXPECT_EQ(log.count("INFO    broken-cipher WILL NOT be supported: Algorithm not supported:X/Y/Z"), 1);
}

TEST(VaskProviderTest, GateAndRandomSource) {
    EXPECT_EQ(VaskProvider::getProviderForAlgorithm(""), nullptr);
    EXPECT_EQ(VaskProvider::getProviderForAlgorithm("AES/CBC/NoPadding"), nullptr);
    // Addresses are compared, not values: each call must hand out the same generator, and the
    // manager must pass on that one too.
    EXPECT_EQ(&VaskProvider::getSecureRandom(), &VaskProvider::getSecureRandom());
    EXPECT_EQ(&VaskComponentManager::getSecureRandom(), &VaskProvider::getSecureRandom());
    std::vector<std::uint8_t> a(32), b(32);
    SecureRND rnd;
    rnd.nextBytes(a);
    rnd.nextBytes(b);
    // Two 32-byte draws from a working generator are equal with a chance of 1 in 2^256, so a match
    // means the output repeats.
    EXPECT_NE(a, b);
    EXPECT_THROW(VaskProvider::getKeyFactory("NoSuchKeyType"), NoSuchAlgorithmException);
    EXPECT_NO_THROW(VaskProvider::getKeyFactory("Ed25519"));
    EXPECT_EQ(VaskProvider::getSignature("SHA256WithRSA").digest != nullptr, true);
    // Ed25519 does its own hashing inside the signature scheme, so there is no separate digest to
    // name, unlike RSA with SHA-256 above.
    EXPECT_EQ(VaskProvider::getSignature("Ed25519").digest, nullptr);
    test::LogCapture log(Log::Level::WARN);
    // Assigning a provider has no effect in this build: the call logs one warning, and the lookup
    // afterwards still returns null.
    VaskProvider::initializeProviderForAlgorithm("RSA", VaskProvider::Provider{"other", nullptr});
    EXPECT_EQ(log.count("WARN Leaving provider configuration as running a native build."), 1);
    EXPECT_EQ(VaskProvider::getProviderForAlgorithm("RSA"), nullptr);
}

}  // namespace
}  // namespace quorlin::common
