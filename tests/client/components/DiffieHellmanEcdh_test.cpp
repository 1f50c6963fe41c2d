// ECDH on the NIST curves against a port: Q_C's form, K and H as RFC 5656 defines them, and the
// server points it refuses (off the curve, compressed, of the wrong length, the point at infinity).
#include <gtest/gtest.h>

#include "client/components/DiffieHellmanEcdh.h"
#include "support/KexPort.h"
#include "client/components/KeyExchangeSupport.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/ECUtils.h"
#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Utils.h"

namespace quorlin::test {
namespace {

// Runs the client side of ECDH in memory and plays the server by hand, one table row per curve. A
// test makes a fresh method, starts it on a KexPort, reads the client's point from the posted
// message and feeds a built reply back through processMessage. The agreement test computes K and H
// independently and compares; the refusal test sends bad server points and expects an error and no
// new keys. The host key is shared by both sides, since its bytes go into the reply and into H.
struct Curve {
    std::function<std::unique_ptr<client::DiffieHellmanEcdh>()> make;
    const char* group;
    const char* hash;
    std::size_t pointSize;
};

const std::vector<Curve>& curves() {
    static const std::vector<Curve> all = {
        {[] { return std::make_unique<client::DiffieHellmanEcdhNistp256>(); }, "prime256v1", "SHA-256", 65},
        {[] { return std::make_unique<client::DiffieHellmanEcdhNistp384>(); }, "secp384r1", "SHA-384", 97},
        {[] { return std::make_unique<client::DiffieHellmanEcdhNistp521>(); }, "secp521r1", "SHA-512", 133},
    };
    return all;
}

const std::vector<std::uint8_t>& hostKey() {
    // Generated once per process: reply() and the expected hash must see the same bytes, or H
    // would not match.
    static const auto key = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey()->getEncoded();
    return key;
}

std::vector<std::uint8_t> reply(std::span<const std::uint8_t> serverPoint) {
    return payloadOf(31, [&](auto& w) {
        w.writeBinaryString(hostKey());
        w.writeBinaryString(serverPoint);
        // Only a length-prefixed name "x" with no signature data after it: processMessage is
        // expected to finish the exchange without judging the signature.
        w.writeBinaryString(std::vector<std::uint8_t>{0, 0, 0, 1, 'x'});
    });
}

TEST(DiffieHellmanEcdh, EveryCurveAgreesOnKAndH) {
    for (const auto& curve : curves()) {
        auto method = curve.make();
        SCOPED_TRACE(method->getAlgorithm());
        EXPECT_EQ(method->getHashAlgorithm(), curve.hash);
        // Enough exchanges that K takes both forms (with and without a leading zero byte).
        bool sawLeadingZero = false, sawWithout = false;
        // On P-256 and P-384 the top bit of K is set about half of the time. On P-521 the top byte
        // holds a single bit, so a K that needs the zero byte turns up only about once in four
        // draws.
        for (int i = 0; i < 32 && !(sawLeadingZero && sawWithout); ++i) {
            method = curve.make();
            KexPort port;
            startExchange(*method, port);
            EXPECT_EQ(method->getProvider(), "default");
            ASSERT_EQ(port.posted.size(), 1u);
            common::ByteArrayReader init(port.posted[0]);
            EXPECT_EQ(init.read(), 30);
            const auto clientPoint = init.readBinaryString();
            ASSERT_EQ(clientPoint.size(), curve.pointSize);
            EXPECT_EQ(clientPoint[0], 0x04);
            EXPECT_EQ(clientPoint, method->encodeQC());
            // The server's side with the provider.
            const auto server = common::vask::generate("EC", 0, curve.group);
            const auto serverPoint = common::vask::ecPublicPoint(server);
            // The agreement takes an owning pointer, so it gets a duplicate and server keeps its
            // own key.
            client::vaskkex::KeyAgreement agreement(common::EvpPkeyPtr(EVP_PKEY_dup(server.get())));
            auto peer = common::vask::ecPublic(curve.group, clientPoint);
            const auto shared = agreement.agree(peer.get());
            // The extra zero in front leaves a sign byte to keep: 80.. becomes 00 80.., while 7f..
            // loses the zero again.
            std::vector<std::uint8_t> padded(shared.size() + 1, 0);
            std::copy(shared.span().begin(), shared.span().end(), padded.begin() + 1);
            const auto k = common::Utils::stripLeadingZeros(padded);
            (k[0] == 0 ? sawLeadingZero : sawWithout) = true;
            // Message 32 is not one this method waits for: it answers false and the exchange must
            // still complete with the reply that follows.
            EXPECT_FALSE(method->processMessage(std::vector<std::uint8_t>{32, 1}));
            ASSERT_TRUE(method->processMessage(reply(serverPoint)));
            EXPECT_EQ(port.newKeys, 1);
            EXPECT_EQ(toVector(method->getSecret()), k);
            EXPECT_EQ(toVector(method->getExchangeHash()), expectedHash(curve.hash, [&](auto& w) {
                          w.writeBinaryString(hostKey());
                          w.writeBinaryString(clientPoint);
                          w.writeBinaryString(serverPoint);
                          // k already has the form of an mpint's body, sign byte included, so
                          // writing it as a string gives the bytes the hash needs.
                          w.writeBinaryString(k);
                      }));
        }
        EXPECT_TRUE(sawLeadingZero && sawWithout);
    }
}

TEST(DiffieHellmanEcdh, RefusesPointsThatAreNotUncompressedPointsOfTheCurve) {
    for (const auto& curve : curves()) {
        const auto good = common::vask::ecPublicPoint(common::vask::generate("EC", 0, curve.group));
        ASSERT_EQ(good.size(), curve.pointSize);
        auto offCurve = good;
        // Flips the lowest bit of y. For a given x only y and p - y lie on the curve, so the
        // length and the 04 prefix stay right and just the curve equation fails.
        offCurve[curve.pointSize - 1] ^= 1;
        // The true compressed form of a valid point, so only its form can be the ground for
        // refusal: on P-256 it has 1 + 64 / 2 = 33 bytes, and the prefix is 2 for an even y, 3 for
        // an odd one.
        std::vector<std::uint8_t> compressed(good.begin(), good.begin() + 1 + (good.size() - 1) / 2);
        compressed[0] = static_cast<std::uint8_t>(2 + (good.back() & 1));
        std::vector<std::uint8_t> longer = good;
        longer.push_back(0);
        const std::vector<std::vector<std::uint8_t>> bad = {
            offCurve, compressed, longer, std::vector<std::uint8_t>(good.begin(), good.end() - 1), {0x00},
            std::vector<std::uint8_t>(good.size(), 0), {}};
        for (const auto& point : bad) {
            auto method = curve.make();
            SCOPED_TRACE(method->getAlgorithm() + " " + common::Utils::bytesToHex(point));
            KexPort port;
            startExchange(*method, port);
            const auto error = sshErrorOf([&] { method->processMessage(reply(point)); });
            EXPECT_EQ(error.reason, 9);
            // sshErrorOf returns this text when nothing was thrown.
            EXPECT_NE(error.message, "<no error>");
            EXPECT_EQ(port.newKeys, 0);
        }
    }
}

}  // namespace
}  // namespace quorlin::test
