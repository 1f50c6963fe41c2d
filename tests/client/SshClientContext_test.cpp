// The client context's defaults, validating setters and settings, and the builder's addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/config/VerovadiConfiguration.h"
#include "common/ssh/SshException.h"
#include "ssh/transport/KexInit.h"
#include "support/Errors.h"

namespace quorlin::client {
namespace {

using test::kNoError;
using test::typeAndMessageOf;

// A fresh context is read for its defaults first, because the later lines change the same object.
// Each refused value sits one step outside its limit, so 99 fails where 100 is taken, and the
// expected text pins both the exception type and the message.
TEST(SshClientContext, DefaultsAndValidatingSetters) {
    SshClientContext c;
    EXPECT_EQ(c.getSoftwareVersionComments(), "MirvaneVelmora");
    EXPECT_EQ(c.getMaximumPacketLength(), 131328);
    // 1073741824 is 2^30 bytes, that is 1 GiB.
    EXPECT_EQ(c.getKeyExchangeTransferLimit(), 1073741824);
    EXPECT_EQ(typeAndMessageOf([&] { c.setKeyExchangePacketLimit(99); }),
              "IllegalArgumentException: The minimum number of packets allowed between key exchanges is 100");
    c.setKeyExchangePacketLimit(100);
    EXPECT_EQ(c.getKeyExchangePacketLimit(), 100);
    EXPECT_EQ(typeAndMessageOf([&] { c.setKeyExchangeTransferLimit(1023999); }),
              "IllegalArgumentException: The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)");
    // Limits of 2^31 and more are kept as they are.
    c.setKeyExchangeTransferLimit(std::int64_t{3} << 30);
    // 3 << 30 is 3221225472, more than a signed 32-bit integer can hold, so the value comes back
    // intact only if the setter, the field and the getter all work in 64 bits.
    EXPECT_EQ(c.getKeyExchangeTransferLimit(), std::int64_t{3} << 30);
    EXPECT_EQ(typeAndMessageOf([&] { c.setPreferredCompressionCS("lz4"); }), "IOException: lz4 is not supported");
    // A refused name must leave the earlier preference in place.
    EXPECT_EQ(c.getPreferredCompressionCS(), "none");
    c.setPreferredCompressionSC("zlib");
    c.setSoftwareVersionComments("My Client-1.0");
    // With normalizing on, the space and the hyphen both become underscores while the dot stays.
    // In an SSH identification string a space starts the comments and a hyphen separates the
    // fields.
    EXPECT_EQ(c.getSoftwareVersionComments(), "My_Client_1.0");
    c.setNormalizeSoftwareVersionComments(false);
    // The text is not set again after the switch is turned off, so getting the raw form back shows
    // that the setter keeps the original and the getter applies the replacement.
    EXPECT_EQ(c.getSoftwareVersionComments(), "My Client-1.0");
    // The Ed25519 name moves to the front although it was passed second; the other two keep the
    // order they were given in.
    EXPECT_EQ(c.listPublicKeys({"rsa-sha2-256", "ssh-ed25519", "ecdsa-sha2-nistp256"}),
              "ssh-ed25519,rsa-sha2-256,ecdsa-sha2-nistp256");
    EXPECT_EQ(c.listPublicKeys({}), "");
}

// Every numeric setting has a range: a value outside is refused with the setting's name, the
// old value stays, and the ends of the range are taken.
TEST(SshClientContext, NumericSettersRefuseValuesOutsideTheirRange) {
    SshClientContext c;
    using Setter = void (SshClientContext::*)(std::int32_t);
    using Getter = std::int32_t (SshClientContext::*)() const;
    // One row for each setting: the name expected in the error message, the member functions to
    // call, and the inclusive ends of the range. A new ranged setting needs only a new row.
    struct {
        const char* name;
        Setter set;
        Getter get;
        std::int32_t min, max;
    } cases[] = {
        {"MaximumPacketLength", &SshClientContext::setMaximumPacketLength, &SshClientContext::getMaximumPacketLength, 35000,
         262144},
        {"ChannelLimit", &SshClientContext::setChannelLimit, &SshClientContext::getChannelLimit, 1, 16384},
        {"CompressionLevel", &SshClientContext::setCompressionLevel, &SshClientContext::getCompressionLevel, -1, 9},
        {"IdleConnectionTimeout", &SshClientContext::setIdleConnectionTimeoutSeconds,
         &SshClientContext::getIdleConnectionTimeoutSeconds, 0, 2147483647},
        {"IdleAuthenticationTimeout", &SshClientContext::setIdleAuthenticationTimeoutSeconds,
         &SshClientContext::getIdleAuthenticationTimeoutSeconds, 0, 2147483647},
        {"KeepAliveInterval", &SshClientContext::setKeepAliveInterval, &SshClientContext::getKeepAliveInterval, 0,
         2147483647},
        {"KeepAliveDataMaxLength", &SshClientContext::setKeepAliveDataMaxLength, &SshClientContext::getKeepAliveDataMaxLength,
         0, 1024},
        {"MinDHGroupExchangeKeySize", &SshClientContext::setMinDHGroupExchangeKeySize,
         &SshClientContext::getMinDHGroupExchangeKeySize, 1024, 8192},
        {"PreferredDHGroupExchangeKeySize", &SshClientContext::setPreferredDHGroupExchangeKeySize,
         &SshClientContext::getPreferredDHGroupExchangeKeySize, 1024, 8192},
        {"MaxDHGroupExchangeKeySize", &SshClientContext::setMaxDHGroupExchangeKeySize,
         &SshClientContext::getMaxDHGroupExchangeKeySize, 1024, 8192},
    };
    for (const auto& k : cases) {
        // The starting value serves twice: it must survive each refused call, and it is put back
        // after the row so that later rows run against an otherwise unchanged context.
        const std::int32_t before = (c.*k.get)();
        // The neighbours are computed in 64 bits because 2147483647 + 1 would overflow a 32-bit
        // integer.
        for (std::int64_t outside : {std::int64_t{k.min} - 1, std::int64_t{k.max} + 1}) {
            // A neighbour that the setter's parameter type cannot represent is skipped. For the
            // timeouts, whose maximum is 2147483647, only -1 is tried.
            if (outside < INT32_MIN || outside > INT32_MAX) continue;
            // rfind with position 0 returns 0 exactly when the message starts with the given text.
            // Only the start is compared because what follows, such as the unit and the refused
            // value, varies by setting.
            EXPECT_EQ(typeAndMessageOf([&] { (c.*k.set)(static_cast<std::int32_t>(outside)); }).rfind(
                          std::string("IllegalArgumentException: ") + k.name + " must be between " +
                              std::to_string(k.min) + " and " + std::to_string(k.max),
                          0),
                      0u)
                << k.name << " " << outside;
            EXPECT_EQ((c.*k.get)(), before) << k.name;
        }
        for (std::int32_t end : {k.min, k.max}) {
            (c.*k.set)(end);
            EXPECT_EQ((c.*k.get)(), end) << k.name;
        }
        (c.*k.set)(before);
    }
    // 2^36 is 68719476736, so this is one byte over the maximum. The shift needs the 64-bit
    // operand, since shifting a 32-bit 1 by 36 is undefined.
    EXPECT_EQ(typeAndMessageOf([&] { c.setKeyExchangeTransferLimit((std::int64_t{1} << 36) + 1); }),
              "IllegalArgumentException: The maximum number of bytes allowed between key exchanges is 64GiB (68719476736 bytes)");
    c.setKeyExchangeTransferLimit(std::int64_t{1} << 36);
    EXPECT_EQ(c.getKeyExchangeTransferLimit(), std::int64_t{1} << 36);
}

TEST(SshClientContext, OffersCurve25519FirstAndNeverSshDss) {
    SshClientContext c;
    const auto kex = c.supportedKeyExchanges().toArray();
    // ASSERT rather than EXPECT, so that a shorter list ends the test before the indexing below
    // reads past its end.
    ASSERT_GE(kex.size(), 2u);
    EXPECT_EQ(kex[0], "curve25519-sha256");
    EXPECT_EQ(kex[1], "curve25519-sha256@libssh.org");
    EXPECT_EQ(c.getSupportedPublicKeys().find("ssh-dss"), std::string::npos);
    EXPECT_EQ(c.getSupportedPublicKeys().rfind("ssh-ed25519", 0), 0u);
}

// Whether a comma-separated list holds the name.
bool lists(const std::string& list, const std::string& name) {
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

TEST(SshClientContext, OffersTheNoneCipherAndMacOnlyWhenThatDirectionPrefersThem) {
    SshClientContext c;
    // Each call builds a new KEXINIT message from the context's current state and decodes it, so
    // the offer has to be taken again after a preference changes.
    auto offer = [&] { return ssh::decodeKexInit(ssh::TransportProtocolHelper::generateKexInit(c, true, "", "")); };
    auto l = offer();
    for (const auto* list : {&l.ciphersCS, &l.ciphersSC, &l.macsCS, &l.macsSC}) EXPECT_FALSE(lists(*list, "none")) << *list;
    // Still registered, and offered (first) where the caller asks for them by name.
    EXPECT_TRUE(c.supportedCiphersCS().contains("none"));
    // One direction is changed for the cipher and the opposite one for the MAC, which leaves the
    // other two lists to show that a preference does not leak across.
    c.setPreferredCipherCS("none");
    c.setPreferredMacSC("none");
    l = offer();
    // The trailing comma in the prefix also proves that other ciphers still follow "none".
    EXPECT_EQ(l.ciphersCS.rfind("none,", 0), 0u);
    EXPECT_EQ(l.macsSC.rfind("none,", 0), 0u);
    EXPECT_FALSE(lists(l.ciphersSC, "none"));
    EXPECT_FALSE(lists(l.macsCS, "none"));
}

TEST(SshClientContext, SettingsOrderAndRestrictTheRegistries) {
    // Every call starts from a new context, so no setting carries over from one case to the next,
    // and an exception from loading or applying the text reaches the caller.
    auto configured = [](const std::string& text) {
        common::VerovadiConfiguration settings("test.cfg");
        std::istringstream in(text);
        settings.loadConfiguration(in);
        auto c = std::make_shared<SshClientContext>();
        c->configureContext(settings);
        return c;
    };
    // A list setting restricts and orders the registry; names no registry knows are dropped.
    auto c = configured("Ciphers aes128-ctr , no-such-cipher,aes256-ctr\nChannelLimit 5\n");
    // The space before the comma is trimmed from the name, and the one Ciphers line governs both
    // directions: this reads server to client, the next line client to server.
    EXPECT_EQ(c->supportedCiphersSC().toArray(), (std::vector<std::string>{"aes128-ctr", "aes256-ctr"}));
    EXPECT_EQ(c->getPreferredCipherCS(), "aes128-ctr");
    EXPECT_EQ(c->getChannelLimit(), 5);
    c = configured("Compressions zlib@openssh.com,none\n");
    EXPECT_EQ(c->getPreferredCompressionCS(), "zlib@openssh.com");
    EXPECT_EQ(c->getPreferredCompressionSC(), "zlib@openssh.com");
    // Dropping the unknown name leaves nothing to negotiate with, which is an error rather than a
    // return to the defaults.
    EXPECT_EQ(typeAndMessageOf([&] { configured("Kex no-such-kex\n"); }), "SshException: No algorithms supported");
    EXPECT_EQ(typeAndMessageOf([&] { configured("MaxNumPacketsBeforeRekey 99\n"); }),
              "IllegalArgumentException: The minimum number of packets allowed between key exchanges is 100");
    // Only the failure is required here; its type and wording are left open.
    EXPECT_NE(typeAndMessageOf([&] { configured("IdleConnectionTimeout ten\n"); }), kNoError);
    // Settings that would have a peer's connection cost gigabytes fail the context instead.
    EXPECT_EQ(typeAndMessageOf([&] { configured("MaximumPacketLength 2147483000\n"); }),
              "IllegalArgumentException: MaximumPacketLength must be between 35000 and 262144 bytes, not 2147483000");
    EXPECT_EQ(typeAndMessageOf([&] { configured("ChannelLimit 2147483647\n"); }),
              "IllegalArgumentException: ChannelLimit must be between 1 and 16384 channels, not 2147483647");
}

TEST(SshClientBuilder, Addresses) {
    // Shows the parsed result as "host|port", with "?" for a host that was not set and "-" for a
    // port that was not set.
    auto host = [](const std::string& text) {
        auto b = SshClient::SshClientBuilder::create();
        b.withHost(text);
        return b.getHost().value_or("?") + "|" + (b.getPort() ? std::to_string(*b.getPort()) : "-");
    };
    EXPECT_EQ(host("example.org"), "example.org|-");
    EXPECT_EQ(host("example.org:2222"), "example.org|2222");
    EXPECT_EQ(host("[::1]:2200"), "::1|2200");
    EXPECT_EQ(host("[fe80::1]"), "fe80::1|-");  // a bracketed address alone sets just the host
    // The host is set but empty, which differs from the "?" of an unset one.
    EXPECT_EQ(host(":22"), "|22");
    EXPECT_EQ(typeAndMessageOf([&] { host("[::1"); }), "IllegalArgumentException: Address introduced as IPv6 is invalid.");
    // A colon with no port after it, and text after the closing bracket that is not a port, must
    // both fail.
    EXPECT_NE(typeAndMessageOf([&] { host("example.org:"); }), kNoError);
    EXPECT_NE(typeAndMessageOf([&] { host("[::1]x"); }), kNoError);
}

}  // namespace
}  // namespace quorlin::client
