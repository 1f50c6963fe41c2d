// The fixed-group Diffie-Hellman methods against a port: e, K and H as RFC 4253 defines them for
// every group, and the replies they refuse (f or K out of range, truncated replies).
#include <gtest/gtest.h>

#include "client/components/DiffieHellmanGroup.h"
#include "support/KexPort.h"
#include "client/components/KeyExchangeSupport.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/SecureRandom.h"

namespace quorlin::test {
namespace {

using common::BigInteger;

// Returns the base type, so that the different method classes can sit in one table of rows.
template <typename T>
std::unique_ptr<client::DiffieHellmanGroup> make() {
    return std::make_unique<T>();
}

// Generated once and kept, because the same encoding goes into the reply and into the expected
// hash; a new key on each call would make the two disagree.
const std::vector<std::uint8_t>& hostKey() {
    static const auto key = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey()->getEncoded();
    return key;
}

// Builds message 31: host key, f and signature, in that order. The default signature is only a
// placeholder of a length of 1 and one byte, and processMessage still accepts the reply, so the
// signature is not checked at this stage.
std::vector<std::uint8_t> reply(const BigInteger& f, const std::vector<std::uint8_t>& signature = {0, 0, 0, 1, 'x'}) {
    return payloadOf(31, [&](auto& w) {
        w.writeBinaryString(hostKey());
        w.writeBigInteger(f);
        w.writeBinaryString(signature);
    });
}

TEST(DiffieHellmanGroup, EveryGroupAgreesOnKAndH) {
    struct Row {
        std::unique_ptr<client::DiffieHellmanGroup> method;
        // Only a reference is held, so the group has to outlive the rows.
        const BigInteger& prime;
        const char* hash;
    };
    std::vector<Row> rows;
    rows.push_back({make<client::DiffieHellmanGroup14Sha1Vask>(), common::DiffieHellmanGroups::group14(), "SHA-1"});
    rows.push_back({make<client::DiffieHellmanGroup14Sha256Vask>(), common::DiffieHellmanGroups::group14(), "SHA-256"});
    rows.push_back({make<client::DiffieHellmanGroup15Sha512Vask>(), common::DiffieHellmanGroups::group15(), "SHA-512"});
    rows.push_back({make<client::DiffieHellmanGroup16Sha512Vask>(), common::DiffieHellmanGroups::group16(), "SHA-512"});
    rows.push_back({make<client::DiffieHellmanGroup17Sha512Vask>(), common::DiffieHellmanGroups::group17(), "SHA-512"});
    rows.push_back({make<client::DiffieHellmanGroup18Sha512Vask>(), common::DiffieHellmanGroups::group18(), "SHA-512"});
    rows.push_back({make<client::DiffieHellmanGroup1Sha1Vask>(), common::DiffieHellmanGroups::group2(), "SHA-1"});
    for (auto& row : rows) {
        auto& method = *row.method;
        SCOPED_TRACE(method.getAlgorithm());
        // The provider is empty until the exchange starts and "default" afterwards, so this check
        // must come before startExchange.
        EXPECT_EQ(method.getProvider(), "");
        EXPECT_EQ(method.getHashAlgorithm(), row.hash);
        KexPort port;
        startExchange(method, port);
        EXPECT_EQ(method.getProvider(), "default");
        ASSERT_EQ(port.posted.size(), 1u);
        common::ByteArrayReader init(port.posted[0]);
        EXPECT_EQ(init.read(), 30);
        const BigInteger e = init.readBigInteger();
        // Message 30 carries e and nothing after it.
        EXPECT_EQ(init.available(), 0u);
        EXPECT_TRUE(e > BigInteger::one() && e < row.prime.subtract(BigInteger::one()));
        // The server's side, by hand.
        const BigInteger y = BigInteger::fromUnsigned(common::SecureRandom::bytes(32));
        // With generator 2 and the client's secret x, e is 2^x mod p. The server sends f = 2^y mod
        // p and computes e^y, which equals the client's f^x, so both sides reach the same K
        // without sharing x or y.
        const BigInteger f = BigInteger(2).modPow(y, row.prime);
        const BigInteger k = e.modPow(y, row.prime);
        // Messages other than 31 are declined with false, not an exception, and leave the exchange
        // as it was: the real reply below still completes it.
        EXPECT_FALSE(method.processMessage(std::vector<std::uint8_t>{30, 0}));
        EXPECT_FALSE(method.processMessage(std::vector<std::uint8_t>{32}));
        ASSERT_TRUE(method.processMessage(reply(f)));
        EXPECT_EQ(port.newKeys, 1);
        // K is compared in two's complement form, which puts a zero byte in front when the top bit
        // is set. A plain unsigned encoding would differ for about half of all exchanges.
        EXPECT_EQ(toVector(method.getSecret()), k.toTwosComplement());
        EXPECT_EQ(toVector(method.getHostKey()), hostKey());
        // The order host key, e, f, K is part of the hash; swapping any two gives another digest.
        EXPECT_EQ(toVector(method.getExchangeHash()), expectedHash(row.hash, [&](auto& w) {
                      w.writeBinaryString(hostKey());
                      w.writeBigInteger(e);
                      w.writeBigInteger(f);
                      w.writeBigInteger(k);
                  }));
        method.wipeSecrets();
        EXPECT_TRUE(method.getSecret().empty());
    }
}

TEST(DiffieHellmanGroup, RefusesAServerValueOutOfRangeAndATruncatedReply) {
    const BigInteger& p = common::DiffieHellmanGroups::group14();
    const BigInteger pMinus1 = p.subtract(BigInteger::one());
    struct Case {
        std::vector<std::uint8_t> reply;
        std::string cause;
    };
    // The signature field is a length of 5 followed by 5 bytes. Cutting 2 bytes from the end
    // leaves the length at 5 with 3 bytes behind it, which is the pair of numbers the expected
    // cause names.
    auto truncated = reply(BigInteger(5));
    truncated.resize(truncated.size() - 2);
    const Case cases[] = {
        {reply(BigInteger::one()), "Key exchange detected invalid f value 1"},
        {reply(BigInteger::zero()), "Key exchange detected invalid f value 0"},
        {reply(pMinus1), "Key exchange detected invalid f value " + pMinus1.toString(16)},
        {reply(p), "Key exchange detected invalid f value " + p.toString(16)},
        {reply(BigInteger(-5)), "Key exchange detected invalid f value -5"},
        {truncated, "Unexpected length of 5 bytes exceeds available data of 3 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        // A new method and port for each case, so that a refused exchange cannot affect the next.
        client::DiffieHellmanGroup14Sha256Vask method;
        KexPort port;
        startExchange(method, port);
        const auto error = sshErrorOf([&] { method.processMessage(c.reply); });
        // The outer message and reason are the same for a bad f and for a short reply; only the
        // cause tells them apart.
        EXPECT_EQ(error.message, "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
        EXPECT_EQ(error.reason, 5);
        EXPECT_EQ(error.cause, c.cause);
        EXPECT_EQ(port.newKeys, 0);
    }
}

TEST(DiffieHellmanGroup, ValuesOutsideOneAndPMinusOneAreRefused) {
    // The check that guards both f and K.
    const BigInteger p(23);
    // With p = 23 the accepted range is 2 to 21, so 1 and 22 are the nearest refused values on
    // either side. The message gives the value in hexadecimal: 22 appears as 16 and 24 as 18.
    for (int v : {-1, 0, 1, 22, 23, 24}) {
        SCOPED_TRACE(v);
        const auto error = sshErrorOf([&] { client::checkDhValue(BigInteger(v), p, "k"); });
        EXPECT_EQ(error.message, "Key exchange detected invalid k value " + BigInteger(v).toString(16));
        EXPECT_EQ(error.reason, 3);
    }
    for (int v : {2, 11, 21}) EXPECT_NO_THROW(client::checkDhValue(BigInteger(v), p, "k"));
}

}  // namespace
}  // namespace quorlin::test
