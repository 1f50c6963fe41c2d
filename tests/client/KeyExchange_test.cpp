// The Curve25519 key exchange against a scripted port: the message it sends, K and H as RFC 8731
// defines them, and the replies it refuses.
#include <gtest/gtest.h>

#include "client/components/Curve25519SHA256Client.h"
#include "client/components/KeyExchangeProviders.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/vask/Curve25519.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "common/util/SecureRandom.h"
#include "common/util/Utils.h"
#include "support/KexPort.h"

namespace quorlin::client {
namespace {

using FakeKexPort = test::KexPort;

// Both payloads open with 20, the SSH_MSG_KEXINIT number. The bytes after it need not parse here,
// since the test only feeds the payloads into the exchange hash.
const std::vector<std::uint8_t> kClientInit = {20, 1, 2, 3};
const std::vector<std::uint8_t> kServerInit = {20, 4, 5, 6};

// Builds message 31 in the order the client reads it: host key, server value, signature. The
// signature blob is two length-prefixed strings, "x" and "y", and signs nothing, so a test that
// uses it can check K and H but not signature verification.
std::vector<std::uint8_t> reply(std::span<const std::uint8_t> hostKey, std::span<const std::uint8_t> serverValue) {
    common::ByteArrayWriter w;
    w.write(31);
    w.writeBinaryString(hostKey);
    w.writeBinaryString(serverValue);
    w.writeBinaryString(std::vector<std::uint8_t>{0, 0, 0, 1, 'x', 0, 0, 0, 1, 'y'});
    return w.toByteArray();
}

TEST(Curve25519SHA256Client, ComputesKAndHAsRfc8731Says) {
    // The same exchange is run under two algorithm names, so each factory's product must give
    // identical results for identical input.
    for (auto make : {&common::makeFactory<Curve25519SHA256Client::Curve25519SHA256ClientFactory>,
                      &common::makeFactory<Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory>}) {
        auto method = make()->create();
        SCOPED_TRACE(method->getAlgorithm());
        EXPECT_EQ(method->getProvider(), "");
        FakeKexPort port;
        method->init(port, "SSH-2.0-client", "SSH-2.0-server", kClientInit, kServerInit, false, false);
        ASSERT_EQ(port.posted.size(), 1u);
        common::ByteArrayReader init(port.posted[0]);
        EXPECT_EQ(init.read(), 30);
        const auto clientValue = init.readBinaryString();
        ASSERT_EQ(clientValue.size(), 32u);
        // The server's side, done here by hand.
        std::vector<std::uint8_t> serverPrivate = common::SecureRandom::bytes(32), serverValue(32), shared(32);
        // The server's private value combined with the client's public one must give the same
        // secret that the client derives from its own private value and serverValue.
        common::Curve25519::keygen(serverValue, {}, serverPrivate);
        common::Curve25519::core(shared, {}, serverPrivate, std::span<const std::uint8_t>(clientValue));
        const auto hostKey = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey()->getEncoded();
        // A message with another number returns false and leaves the exchange waiting, so the real
        // reply on the next line is still accepted.
        EXPECT_FALSE(method->processMessage(std::vector<std::uint8_t>{32, 0}));  // not the reply
        ASSERT_TRUE(method->processMessage(reply(hostKey, serverValue)));
        EXPECT_EQ(port.newKeys, 1);
        // K is hashed as an mpint, where a set top bit would mean a negative number. A secret
        // starting with 0x80 therefore keeps one zero byte in front and takes 33 bytes, while one
        // starting with 0x7f takes 32.
        std::vector<std::uint8_t> padded(33, 0);
        std::copy(shared.begin(), shared.end(), padded.begin() + 1);
        const auto k = common::Utils::stripLeadingZeros(padded);
        EXPECT_EQ(std::vector<std::uint8_t>(method->getSecret().begin(), method->getSecret().end()), k);
        auto digest = common::ComponentManager::getInstance().getDigest("SHA-256");
        // Writes a length and then the bytes, the framing SSH uses for strings and mpints alike,
        // so K can go through it too.
        auto put = [&](std::span<const std::uint8_t> b) {
            digest->putInt(static_cast<std::int32_t>(b.size()));
            digest->putBytes(b);
        };
        // The order is part of the definition of H: identifications, KEXINIT payloads, host key,
        // client value, server value, K. Swapping any two gives another digest.
        digest->putString("SSH-2.0-client");
        digest->putString("SSH-2.0-server");
        put(kClientInit);
        put(kServerInit);
        put(hostKey);
        put(clientValue);
        put(serverValue);
        put(k);
        EXPECT_EQ(std::vector<std::uint8_t>(method->getExchangeHash().begin(), method->getExchangeHash().end()),
                  digest->doFinal());
        // Wiping comes last because it empties the secret compared above.
        method->wipeSecrets();
        EXPECT_TRUE(method->getSecret().empty());
    }
}

TEST(Curve25519SHA256Client, RefusesAnAllZeroSecretAndAValueOfAnotherSize) {
    const auto hostKey = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey()->getEncoded();
    std::vector<std::uint8_t> goodValue(32), goodPrivate = common::SecureRandom::bytes(32);
    common::Curve25519::keygen(goodValue, {}, goodPrivate);
    // The first 32 bytes are a valid value, so only a check of the length can refuse this one.
    std::vector<std::uint8_t> longer = goodValue;
    longer.push_back(0);
    // The value is little-endian, so bit 255 is the top bit of byte 31. X25519 ignores that bit,
    // so this input is not all zero yet still yields an all-zero secret.
    std::vector<std::uint8_t> zeroWithTopBit(32, 0);
    zeroWithTopBit[31] = 0x80;  // u = 0 once bit 255 is cleared
    const struct {
        const char* what;
        std::vector<std::uint8_t> value;
    } refused[] = {
        {"zero", std::vector<std::uint8_t>(32, 0)},
        {"zero with bit 255 set", zeroWithTopBit},
        {"empty", {}},
        {"31 bytes", std::vector<std::uint8_t>(31, 7)},
        {"a good value and one more byte", longer},
        {"64 bytes", std::vector<std::uint8_t>(64, 9)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // A new method and port for each value keep the failure list and the newKeys count to this
        // one reply.
        Curve25519SHA256Client method;
        FakeKexPort port;
        method.init(port, "c", "s", kClientInit, kServerInit, false, false);
        const auto raised = test::sshErrorOf([&] { method.processMessage(reply(hostKey, c.value)); });
        EXPECT_EQ(raised.message, "Failed to process key exchange");
        // The refusal must show on both sides: an exception for the caller, and one failure on the
        // port with reason 3, SSH's code for a failed key exchange.
        EXPECT_EQ(port.failures, std::vector<std::string>{"3 Key exchange failed"});
        EXPECT_EQ(port.newKeys, 0);
    }
}

}  // namespace
}  // namespace quorlin::client
