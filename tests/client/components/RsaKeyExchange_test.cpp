// The RSA key exchange against a port: the secret as the server decrypts it, K and H as RFC 4432
// defines them over many exchanges (so K of either sign form would show), and the transient keys
// and messages it refuses.
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include "support/KexPort.h"
#include "client/components/RsaKeyExchange.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/ByteArrayReader.h"

namespace quorlin::test {
namespace {

// One row per key exchange method under test. The factory gives every exchange a new object, so no
// state carries over between rounds. The two digest names differ because hash goes to expectedHash
// and oaepDigest goes to OpenSSL.
struct Method {
    std::function<std::unique_ptr<client::RsaKeyExchange>()> make;
    const char* hash;
    const char* oaepDigest;
    int keyBits;
    int tooSmallBits;
    // Bounds the number's own bytes, without the 4-byte length in front of it. OAEP must hold
    // both: a 1024-bit key with SHA-1 has room for 128 - 2*20 - 2 = 86 bytes against 80 + 4, and a
    // 2048-bit key with SHA-256 for 256 - 2*32 - 2 = 190 against 185 + 4.
    std::size_t maxSecretBytes;
};

const Method kMethods[] = {
    {[] { return std::make_unique<client::Rsa1024Sha1>(); }, "SHA-1", "SHA1", 1024, 768, 80},
    {[] { return std::make_unique<client::Rsa2048Sha256>(); }, "SHA-256", "SHA256", 2048, 1024, 185},
};

// Builds the SSH form of an RSA public key. The exponent comes before the modulus; swapping the
// two would still parse, but as a different key.
std::vector<std::uint8_t> rsaBlob(const common::VaskKey& key) {
    common::ByteArrayWriter w;
    w.writeString("ssh-rsa");
    w.writeBigInteger(common::vask::getBn(key, "e"));
    w.writeBigInteger(common::vask::getBn(key, "n"));
    return w.toByteArray();
}

// Plays the server with the private half of the transient key. The checks are EXPECT and not
// ASSERT because ASSERT needs a function that returns void.
std::vector<std::uint8_t> oaepDecrypt(const common::VaskKey& key, const char* digest, std::span<const std::uint8_t> in) {
    common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    std::vector<std::uint8_t> out(in.size());
    // Goes in as the room available and comes back as the plaintext's true length, which the
    // resize below then applies.
    std::size_t length = out.size();
    EXPECT_GT(EVP_PKEY_decrypt_init(ctx.get()), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), digest, nullptr), 0);
    // The mask function has a digest of its own. It is set to the same one as OAEP, since a client
    // that used another would fail to decrypt here.
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), digest, nullptr), 0);
    EXPECT_GT(EVP_PKEY_decrypt(ctx.get(), out.data(), &length, in.data(), in.size()), 0);
    out.resize(length);
    return out;
}

// Generated once and kept, because the PUBKEY message and the expected hash must contain the same
// host key bytes.
const std::vector<std::uint8_t>& hostKey() {
    static const auto key = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey()->getEncoded();
    return key;
}

std::vector<std::uint8_t> pubkey(std::span<const std::uint8_t> transient) {
    return payloadOf(30, [&](auto& w) {
        w.writeBinaryString(hostKey());
        w.writeBinaryString(transient);
    });
}

// The signature is a well-formed string holding just "x". The exchange completes with it, so these
// tests cover the framing of DONE and not the check of a signature.
std::vector<std::uint8_t> done() {
    return payloadOf(32, [](auto& w) { w.writeBinaryString(std::vector<std::uint8_t>{0, 0, 0, 1, 'x'}); });
}

TEST(RsaKeyExchange, TheSecretIsANonNegativeMpintThatKAndHCarry) {
    for (const auto& m : kMethods) {
        // Made once per method, outside the loop, because generating RSA keys is slow; the secret
        // is what changes from round to round.
        const auto transientKey = common::vask::generate("RSA", m.keyBits);
        const auto transient = rsaBlob(transientKey);
        for (int i = 0; i < 24; ++i) {
            auto method = m.make();
            SCOPED_TRACE(method->getAlgorithm() + " exchange " + std::to_string(i));
            KexPort port;
            startExchange(*method, port);
            EXPECT_EQ(method->getProvider(), "default");
            // The server speaks first in this exchange, so starting it must send nothing.
            EXPECT_TRUE(port.posted.empty());
            ASSERT_TRUE(method->processMessage(pubkey(transient)));
            ASSERT_EQ(port.posted.size(), 1u);
            common::ByteArrayReader secretMessage(port.posted[0]);
            EXPECT_EQ(secretMessage.read(), 31);
            const auto encrypted = secretMessage.readBinaryString();
            // The server's side: the plaintext is mpint K, K >= 0 and in its minimal form.
            const auto plaintext = oaepDecrypt(transientKey, m.oaepDigest, encrypted);
            common::ByteArrayReader mpint(plaintext);
            const auto k = mpint.readBinaryString();
            // No bytes may follow the number inside the plaintext.
            EXPECT_EQ(mpint.available(), 0u);
            // Stops the test here, as the next checks index into k.
            ASSERT_FALSE(k.empty());
            // An mpint is two's complement, so a set top bit in the first byte would make K
            // negative.
            EXPECT_LT(k[0], 0x80);
            EXPECT_LE(k.size(), m.maxSecretBytes);
            // A leading zero byte is allowed only to keep the sign bit clear: 00 80 passes, 00 7f
            // does not. The size test comes first so that k[1] is not read from a one-byte number.
            EXPECT_TRUE(k.size() == 1 || k[0] != 0 || k[1] >= 0x80);
            ASSERT_TRUE(method->processMessage(done()));
            EXPECT_EQ(port.newKeys, 1);
            EXPECT_EQ(toVector(method->getSecret()), k);
            // K can be written as a binary string because an mpint has the same layout, a length
            // and then the bytes. The ciphertext is hashed exactly as it was sent.
            EXPECT_EQ(toVector(method->getExchangeHash()), expectedHash(m.hash, [&](auto& w) {
                          w.writeBinaryString(hostKey());
                          w.writeBinaryString(transient);
                          w.writeBinaryString(encrypted);
                          w.writeBinaryString(k);
                      }));
        }
    }
}

TEST(RsaKeyExchange, RefusesTransientKeysTooSmallOrNotRsa) {
    const auto ed25519 = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey()->getEncoded();
    for (const auto& m : kMethods) {
        const auto small = rsaBlob(common::vask::generate("RSA", m.tooSmallBits));
        // A real RSA key that is too short, a valid key of another type, and three bytes that
        // cannot even hold a length prefix; all of them end in the same error.
        for (const auto& transient : {small, ed25519, std::vector<std::uint8_t>{1, 2, 3}}) {
            auto method = m.make();
            SCOPED_TRACE(method->getAlgorithm());
            KexPort port;
            startExchange(*method, port);
            const auto error = sshErrorOf([&] { method->processMessage(pubkey(transient)); });
            EXPECT_EQ(error.message, "Failed to write SSH_MSG_KEXRSA_SECRET to message buffer");
            EXPECT_EQ(error.reason, 5);
            EXPECT_TRUE(port.posted.empty());
        }
    }
}

// The server picks the transient key: exponents under which OAEP hides nothing (e = 1 sends the
// padded secret as it is), or that are no RSA exponent at all, are refused before any secret is
// drawn; e = 3 and 65537 go through.
TEST(RsaKeyExchange, RefusesTransientExponentsThatAreNoRsaExponent) {
    const auto key = common::vask::generate("RSA", 2048);
    const auto n = common::vask::getBn(key, "n");
    // Pairs a real modulus with a chosen exponent. No private key fits most of these pairs, which
    // does not matter as nothing is decrypted in this test.
    auto blobWith = [&](const common::BigInteger& e) {
        common::ByteArrayWriter w;
        w.writeString("ssh-rsa");
        w.writeBigInteger(e);
        w.writeBigInteger(n);
        return w.toByteArray();
    };
    const struct {
        const char* what;
        // An RSA modulus is odd, and so is the modulus plus 2, so those two cases are refused for
        // their size and not for being even.
        common::BigInteger e;
        bool taken;
    } cases[] = {
        {"1", common::BigInteger(1), false},
        {"2", common::BigInteger(2), false},
        {"even 65536", common::BigInteger(65536), false},
        {"the modulus", n, false},
        {"above the modulus", n.add(common::BigInteger(2)), false},
        {"3", common::BigInteger(3), true},
        {"65537", common::BigInteger(65537), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client::Rsa2048Sha256 method;
        KexPort port;
        startExchange(method, port);
        const auto error = sshErrorOf([&] { method.processMessage(pubkey(blobWith(c.e))); });
        if (c.taken) {
            EXPECT_EQ(error.message, "<no error>");
            EXPECT_EQ(port.posted.size(), 1u);
        } else {
            EXPECT_EQ(error.message, "Failed to write SSH_MSG_KEXRSA_SECRET to message buffer");
            EXPECT_TRUE(port.posted.empty());
            // A refused key must leave no secret behind in the method object either.
            EXPECT_TRUE(method.getSecret().empty());
        }
    }
}

TEST(RsaKeyExchange, OtherMessagesAndADoneOutOfTurnEndTheConnection) {
    struct Case {
        std::vector<std::uint8_t> payload;
        std::string message;
    };
    // The id is printed as a signed byte, so 200 appears as 200 - 256 = -56. Message 31 is the
    // client's own, which a server has no reason to send.
    const Case cases[] = {
        {{31, 0, 0, 0, 0}, "Key exchange failed [id=31]"},
        {{200}, "Key exchange failed [id=-56]"},
        {done(), "SSH_MSG_KEXRSA_DONE arrived before SSH_MSG_KEXRSA_PUBKEY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        client::Rsa2048Sha256 method;
        KexPort port;
        startExchange(method, port);
        const auto error = sshErrorOf([&] { method.processMessage(c.payload); });
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.reason, 5);
        // The port gets the same general text in all three cases; the detail is in the exception
        // alone.
        EXPECT_EQ(port.failures, std::vector<std::string>{"3 Key exchange failed"});
    }
    // A DONE whose signature is cut short.
    client::Rsa1024Sha1 method;
    KexPort port;
    startExchange(method, port);
    // A valid PUBKEY comes first, so the DONE below is in turn and fails for its contents.
    method.processMessage(pubkey(rsaBlob(common::vask::generate("RSA", 1024))));
    // The length field announces 9 bytes, but one follows.
    const auto error = sshErrorOf([&] { method.processMessage(std::vector<std::uint8_t>{32, 0, 0, 0, 9, 1}); });
    EXPECT_EQ(error.message, "Failed to read SSH_MSG_KEXRSA_DONE");
    EXPECT_EQ(port.newKeys, 0);
}

}  // namespace
}  // namespace quorlin::test
