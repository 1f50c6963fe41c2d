// The add-identity bodies the OpenSSH agent takes, key type by key type, plain and with a
// certificate, with and without a lifetime; what cannot be sent; and reading bodies back.
#include <gtest/gtest.h>

#include <functional>

#include "agent/exceptions/InvalidMessageException.h"
#include "agent/openssh/OpenSshAgentAddKey.h"
#include "agent/rfc/SshAgentAddKey.h"
#include "common/publickey/OpenSSHPrivateKeyFile.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/vask/SshEd25519PublicKeyVask.h"
#include "agent/AgentTestSupport.h"

using namespace quorlin;
using namespace quorlin::agent;
using namespace quorlin::agent::test;
using common::BigInteger;
using common::ByteArrayReader;
using common::SshKeyPair;

namespace {

// A null pub falls back to the pair's own public key, so a test can put a certificate or a foreign
// key in its place. The result starts at the message type byte, with no outer length in front of
// it.
std::vector<std::uint8_t> encode(const SshKeyPair& pair, std::shared_ptr<common::SshPublicKey> pub = nullptr,
                                 const std::string& comment = "alice@tarvel", KeyConstraints c = {}) {
    return OpenSshAgentAddKey(pair.getPrivateKey(), pub ? pub : pair.getPublicKey(), comment, c).toByteArray();
}

// Exceptions from the parser pass through, so a test that expects a failure goes through
// readFailure instead.
OpenSshAgentAddKey decode(const std::vector<std::uint8_t>& message) {
    OpenSshAgentAddKey m;
    m.fromByteArray(message);
    return m;
}

// Gives the reason a message could not be built, or "sent" when it could, so one string comparison
// covers both outcomes. Only InvalidMessageException is turned into text; another exception type
// escapes and fails the test.
std::string refusal(const SshKeyPair& pair, std::shared_ptr<common::SshPublicKey> pub = nullptr, KeyConstraints c = {}) {
    try {
        encode(pair, pub, "c", c);
    } catch (const InvalidMessageException& e) {
        return e.getMessage().value_or("");
    }
    return "sent";
}

// The counterpart of refusal for reading. A Throwable of another type comes back as text with its
// type name, so a row that expects a plain reason fails and shows what was thrown. The
// InvalidMessageException handler stands first so that its message comes back bare.
std::string readFailure(const std::vector<std::uint8_t>& message) {
    try {
        decode(message);
    } catch (const InvalidMessageException& e) {
        return e.getMessage().value_or("");
    } catch (const common::Throwable& e) {
        return std::string("not an InvalidMessageException: ") + e.typeName() + " " + e.getMessage().value_or("");
    }
    return "read";
}

// The pair signs, and the other verifies: both halves are the same key.
bool samePair(const SshKeyPair& a, const SshKeyPair& b) {
    const std::vector<std::uint8_t> data = bytes("check");
    std::string alg = a.getPublicKey()->getSigningAlgorithm();
    // As a signature algorithm ssh-rsa means SHA-1, so the check signs the same RSA key with
    // SHA-256 instead.
    if (alg == "ssh-rsa") alg = "rsa-sha2-256";
    SshKeyPair signer = b;
    // The encoded public keys are compared first, so a mismatch returns false without signing. The
    // signature then ties b's private key to a's public key, which the byte comparison alone would
    // not show.
    return a.getPublicKey()->getEncoded() == b.getPublicKey()->getEncoded() &&
           a.getPublicKey()->verifySignature(signer.sign(data, alg), data);
}

}  // namespace

TEST(OpenSshAgentAddKey, PlainKeyBodiesFollowTheAgentProtocol) {
    // RSA: n, e from the public key; d, iqmp, p, q from the private key; then the comment, and
    // without constraints nothing after it.
    SshKeyPair rsa = generated("rsa");
    // The CRT form of the key exposes the primes and the coefficient that the body must carry.
    auto rsaKey = std::dynamic_pointer_cast<common::Ssh2RsaPrivateCrtKey>(rsa.getPrivateKey());
    std::vector<std::uint8_t> m = encode(rsa);
    ByteArrayReader r(m);
    EXPECT_EQ(r.read(), 17);
    EXPECT_EQ(r.readString(), "ssh-rsa");
    // The modulus comes before the exponent here, the reverse of the ssh-rsa public key blob, so
    // the blob's fields cannot simply be copied into the body.
    EXPECT_EQ(r.readBigInteger(), rsaKey->getModulus());
    EXPECT_EQ(r.readBigInteger(), rsaKey->getPublicExponent());
    EXPECT_EQ(r.readBigInteger(), rsaKey->getPrivateExponent());
    EXPECT_EQ(r.readBigInteger(), rsaKey->getCrtCoefficient());
    EXPECT_EQ(r.readBigInteger(), rsaKey->getPrimeP());
    EXPECT_EQ(r.readBigInteger(), rsaKey->getPrimeQ());
    EXPECT_EQ(r.readString(), "alice@tarvel");
    // Nothing is left over: an unconstrained body ends with its comment.
    EXPECT_EQ(r.available(), 0u);

    SshKeyPair dsa = generated("dsa");
    auto dsaKey = std::dynamic_pointer_cast<common::Ssh2DsaPrivateKey>(dsa.getPrivateKey());
    m = encode(dsa, nullptr, "");
    ByteArrayReader d(m);
    d.read();
    EXPECT_EQ(d.readString(), "ssh-dss");
    EXPECT_EQ(d.readBigInteger(), dsaKey->getPublicKey().getP());
    EXPECT_EQ(d.readBigInteger(), dsaKey->getPublicKey().getQ());
    EXPECT_EQ(d.readBigInteger(), dsaKey->getPublicKey().getG());
    EXPECT_EQ(d.readBigInteger(), dsaKey->getPublicKey().getY());
    EXPECT_EQ(d.readBigInteger(), dsaKey->getX());
    // An absent comment is an empty string.
    EXPECT_EQ(d.readInt(), 0);
    EXPECT_EQ(d.available(), 0u);

    // The third value is the length of an uncompressed point: one format byte and two coordinates.
    // For P-256 that is 1 + 2 * 32 = 65, for P-384 1 + 2 * 48 = 97, and for P-521, whose 521 bits
    // round up to 66 bytes, 1 + 2 * 66 = 133.
    for (auto [bits, curve, point] : {std::tuple{256, "nistp256", 65u}, {384, "nistp384", 97u}, {521, "nistp521", 133u}}) {
        SCOPED_TRACE(curve);
        SshKeyPair ec = generated("ecdsa" + std::to_string(bits));
        m = encode(ec);
        ByteArrayReader e(m);
        e.read();
        EXPECT_EQ(e.readString(), std::string("ecdsa-sha2-") + curve);
        EXPECT_EQ(e.readString(), curve);
        std::vector<std::uint8_t> q = e.readBinaryString();
        EXPECT_EQ(q.size(), point);
        // 0x04 marks the uncompressed point form, with both coordinates present.
        EXPECT_EQ(q[0], 0x04);
        // The private scalar is a signed mpint: one whose top bit is set needs a leading zero
        // byte, or it would read back as negative.
        EXPECT_GT(e.readBigInteger().signum(), 0);
        EXPECT_EQ(e.readString(), "alice@tarvel");
    }

    // Ed25519: string A, string seed || A.
    SshKeyPair ed = generated("ed25519");
    m = encode(ed);
    ByteArrayReader e(m);
    e.read();
    EXPECT_EQ(e.readString(), "ssh-ed25519");
    std::vector<std::uint8_t> a = e.readBinaryString();
    EXPECT_EQ(a, std::dynamic_pointer_cast<common::SshEd25519PublicKeyVask>(ed.getPublicKey())->getA());
    std::vector<std::uint8_t> secret = e.readBinaryString();
    // An assertion that stops the test, because the next check reads bytes 32 to 63 of the secret.
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), secret.begin() + 32));
    EXPECT_EQ(e.readString(), "alice@tarvel");
}

TEST(OpenSshAgentAddKey, EveryKeyTypeReadsBack) {
    for (const char* type : {"rsa", "dsa", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519"}) {
        SCOPED_TRACE(type);
        SshKeyPair pair = generated(type);
        OpenSshAgentAddKey back = decode(encode(pair));
        EXPECT_EQ(back.getMessageName(), "SSH_AGENTC_ADD_IDENTITY");
        EXPECT_EQ(back.getComment(), "alice@tarvel");
        EXPECT_TRUE(back.getConstraints().isDefault());
        EXPECT_TRUE(back.getPrivateKey()->equals(*pair.getPrivateKey()));
        // Both decoded halves go into a new pair, so a body that restored a private key and an
        // unrelated public key would fail here.
        EXPECT_TRUE(samePair(pair, SshKeyPair(back.getPrivateKey(), back.getPublicKey())));
    }
}

TEST(OpenSshAgentAddKey, CertificateAddCarriesTheWholeCertificateThenThePrivateFields) {
    for (const char* name : {"ed25519", "rsa", "ecdsa"}) {
        SCOPED_TRACE(name);
        SshKeyPair pair = dataPair(name);
        auto cert = dataCertificate(name);
        // Without this stop a null certificate would make encode fall back to the plain public
        // key, and the test would go on with the wrong kind of body.
        ASSERT_TRUE(cert);
        std::vector<std::uint8_t> m = encode(pair, cert);
        ByteArrayReader r(m);
        r.read();
        EXPECT_EQ(r.readString(), cert->getEncodingAlgorithm());
        // The certificate travels as one length-prefixed string in its own encoding, not split
        // into fields.
        EXPECT_EQ(r.readBinaryString(), cert->getEncoded());
        // Only what the certificate does not hold follows.
        if (std::string(name) == "rsa") {
            auto key = std::dynamic_pointer_cast<common::Ssh2RsaPrivateCrtKey>(pair.getPrivateKey());
            // The certificate already holds n and e, so the private fields start at d, followed by
            // iqmp, p and q as in the plain body.
            EXPECT_EQ(r.readBigInteger(), key->getPrivateExponent());
            EXPECT_EQ(r.readBigInteger(), key->getCrtCoefficient());
            EXPECT_EQ(r.readBigInteger(), key->getPrimeP());
            EXPECT_EQ(r.readBigInteger(), key->getPrimeQ());
        } else if (std::string(name) == "ecdsa") {
            // Curve name and point are in the certificate; the scalar alone is added.
            EXPECT_GT(r.readBigInteger().signum(), 0);
        } else {
            // Ed25519 is the exception: the 32-byte public key is sent again although the
            // certificate holds it, and then the 64-byte seed and public key.
            EXPECT_EQ(r.readBinaryString().size(), 32u);
            EXPECT_EQ(r.readBinaryString().size(), 64u);
        }
        EXPECT_EQ(r.readString(), "alice@tarvel");
        EXPECT_EQ(r.available(), 0u);

        OpenSshAgentAddKey back = decode(m);
        // The certificate itself comes back as the public key, not the plain key inside it.
        EXPECT_TRUE(back.getPublicKey()->equals(*cert));
        EXPECT_TRUE(back.getPrivateKey()->equals(*pair.getPrivateKey()));
    }
}

TEST(OpenSshAgentAddKey, LifetimeAndConfirmationMakeTheConstrainedForm) {
    SshKeyPair pair = generated("ed25519");
    // After the comment: SSH_AGENT_CONSTRAIN_LIFETIME with its seconds, then
    // SSH_AGENT_CONSTRAIN_CONFIRM (no value) for a key whose every use the user confirms.
    KeyConstraints lifetime, confirm, both;
    // 300 seconds is 0x012C (1 * 256 + 44), which gives the bytes 0, 0, 0x01, 0x2C after the
    // lifetime code 1 in the rows below.
    lifetime.lifetime = both.lifetime = common::UnsignedInteger32(300);
    confirm.flag151 = both.flag151 = true;
    // Each tail is what follows the comment on the wire. In the combined row the lifetime comes
    // before the confirmation, and the comparison holds that order fixed.
    const std::tuple<const char*, KeyConstraints, std::vector<std::uint8_t>> rows[] = {
        {"lifetime", lifetime, {1, 0, 0, 0x01, 0x2C}},
        {"confirm", confirm, {2}},
        {"both", both, {1, 0, 0, 0x01, 0x2C, 2}},
    };
    for (const auto& [name, c, tail] : rows) {
        SCOPED_TRACE(name);
        OpenSshAgentAddKey message(pair.getPrivateKey(), pair.getPublicKey(), "alice@tarvel", c);
        // A single constraint is enough to change the message type from 17 to 25.
        EXPECT_EQ(message.getMessageType(), 25);
        EXPECT_EQ(message.getMessageName(), "SSH_AGENTC_ADD_ID_CONSTRAINED");
        std::vector<std::uint8_t> m = message.toByteArray();
        std::vector<std::uint8_t> end = bytes("alice@tarvel");
        end.insert(end.end(), tail.begin(), tail.end());
        // Guards the iterator arithmetic below, which steps back end.size() bytes from the end of
        // the message.
        ASSERT_GE(m.size(), end.size());
        EXPECT_TRUE(std::equal(end.begin(), end.end(), m.end() - static_cast<std::ptrdiff_t>(end.size())));
        KeyConstraints back = decode(m).getConstraints();
        EXPECT_EQ(back.lifetime.longValue(), c.lifetime.longValue());
        EXPECT_EQ(back.flag151, c.flag151);
        // Constraints that were not sent read back as their defaults: no use limit, and flag150
        // unset.
        EXPECT_TRUE(back.useLimit.longValue() == KeyConstraints::UNLIMITED && !back.flag150);
    }

    // A constraint the OpenSSH agent has no code for is refused, not dropped.
    KeyConstraints limited, compat;
    limited.useLimit = common::UnsignedInteger32(1);
    compat.flag150 = true;
    EXPECT_EQ(refusal(pair, nullptr, limited), "The OpenSSH agent cannot enforce the use limit constraint");
    EXPECT_EQ(refusal(pair, nullptr, compat), "The OpenSSH agent cannot enforce the SSH-1 compatibility constraint");
}

TEST(OpenSshAgentAddKey, WhatCannotBeSentIsRefusedBeforeSending) {
    // The two Ed25519 pairs must hold different keys, since the first mismatch case below depends
    // on it.
    SshKeyPair ed = generated("ed25519"), other = generated("ed25519"), rsa = generated("rsa");
    EXPECT_EQ(refusal(generated("ed448")), "Unsupported key type ssh-ed448");
    // Both type names are the same here, so the refusal has to come from comparing the keys
    // themselves and not just their types.
    EXPECT_EQ(refusal(ed, other.getPublicKey()), "The public key (ssh-ed25519) does not match the private key (ssh-ed25519)");
    EXPECT_EQ(refusal(rsa, ed.getPublicKey()), "The public key (ssh-ed25519) does not match the private key (ssh-rsa)");
    // A certificate of another key.
    EXPECT_EQ(refusal(ed, dataCertificate("ed25519")),
              "The public key (ssh-ed25519) does not match the private key (ssh-ed25519)");
    // encode's fallback finds a null public key in the pair as well, so the null does reach the
    // message.
    EXPECT_EQ(refusal(SshKeyPair(ed.getPrivateKey(), nullptr)), "A key to add needs both its private and its public key");
    EXPECT_EQ(refusal(SshKeyPair(nullptr, ed.getPublicKey())), "A key to add needs both its private and its public key");
    // An RSA key without its CRT fields cannot be given to the agent.
    auto crt = std::dynamic_pointer_cast<common::Ssh2RsaPrivateCrtKey>(rsa.getPrivateKey());
    // This key has the right modulus and private exponent but no primes or coefficient. It is
    // reported as a mismatch, with the same type name on both sides.
    auto plain = std::make_shared<common::Ssh2RsaPrivateKey>(crt->getModulus(), crt->getPrivateExponent());
    EXPECT_EQ(refusal(SshKeyPair(plain, rsa.getPublicKey())), "The public key (ssh-rsa) does not match the private key (ssh-rsa)");
}

TEST(OpenSshAgentAddKey, HostileBodiesFailToRead) {
    std::vector<std::uint8_t> good = encode(generated("ecdsa256"));
    // Every cut of a body is an error, never a key.
    for (std::size_t n = 1; n < good.size() - 12; n += 7) {
        // Cuts are sampled every 7 bytes from 1 upwards. The bound of 12 is the length of
        // "alice@tarvel", so even the longest cut loses the whole comment text and at least the
        // last byte of its length.
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(readFailure(cut), "read") << n;
    }
    common::ByteArrayWriter w;
    w.write(17);
    w.writeString("ssh-ed448");
    // The body stops right after the type name, so the type must be rejected before a field is
    // read.
    EXPECT_EQ(readFailure(w.toByteArray()), "Unsupported key type ssh-ed448");
    // A P-256 name over a P-384 key.
    std::vector<std::uint8_t> p384 = encode(generated("ecdsa384"));
    ByteArrayReader r(p384);
    r.read();
    r.readString();
    common::ByteArrayWriter forged;
    forged.write(17);
    forged.writeString("ecdsa-sha2-nistp256");
    // The bytes after the original type name go in raw: curve name, point, scalar and comment all
    // still describe P-384, and only the type name claims P-256.
    forged.write(r.remaining());
    EXPECT_EQ(readFailure(forged.toByteArray()), "The curve nistp384 does not belong to key type ecdsa-sha2-nistp256");
    // An Ed25519 secret of the wrong size.
    common::ByteArrayWriter shortSecret;
    shortSecret.write(17);
    shortSecret.writeString("ssh-ed25519");
    shortSecret.writeBinaryString(std::vector<std::uint8_t>(32, 1));
    shortSecret.writeBinaryString(std::vector<std::uint8_t>(40, 1));
    // The public part has its proper 32 bytes, and there is no comment, so the size of the secret
    // is checked before the comment is read.
    EXPECT_EQ(readFailure(shortSecret.toByteArray()), "The Ed25519 private key is 40 bytes long, not 64");
    // An OpenSSH constraint code of unknown size.
    KeyConstraints c;
    c.lifetime = common::UnsignedInteger32(5);
    std::vector<std::uint8_t> constrained = encode(generated("ed25519"), nullptr, "x", c);
    // The byte lands after a complete lifetime constraint, where the reader expects another
    // constraint code. With no known length for code 3 it cannot be skipped.
    constrained.push_back(3);
    EXPECT_EQ(readFailure(constrained), "Unsupported key constraint 3");
    // An empty message lacks even its type byte, and that too must surface as an
    // InvalidMessageException.
    EXPECT_EQ(readFailure({}), "Not enough message data to complete the message");

    // Values no key has fail with their reason too.
    auto body = [](const std::function<void(common::ByteArrayWriter&)>& fields) {
        // Wraps the given fields in a type byte and a comment, so the fields are what makes a row
        // fail.
        common::ByteArrayWriter b;
        b.write(17);
        fields(b);
        b.writeString("c");
        return b.toByteArray();
    };
    auto rsaKey = std::dynamic_pointer_cast<common::Ssh2RsaPrivateCrtKey>(generated("rsa").getPrivateKey());
    auto rsa = [&](const BigInteger& p, const BigInteger& q) {
        return body([&](common::ByteArrayWriter& b) {
            b.writeString("ssh-rsa");
            // Four genuine values in wire order, then the p and q under test, so a failure can be
            // put down to the primes.
            for (const BigInteger& v : {rsaKey->getModulus(), rsaKey->getPublicExponent(), rsaKey->getPrivateExponent(),
                                        rsaKey->getCrtCoefficient(), p, q})
                b.writeBigInteger(v);
        });
    };
    // A genuine P-256 point, so the unknown-curve row is wrong in its curve name alone.
    auto ec = std::dynamic_pointer_cast<common::Ssh2EcdsaSha2NistPublicKey>(generated("ecdsa256").getPublicKey());
    auto ecdsa = [&](const std::string& curve, const std::vector<std::uint8_t>& point) {
        return body([&](common::ByteArrayWriter& b) {
            b.writeString("ecdsa-sha2-nistp256");
            b.writeString(curve);
            b.writeBinaryString(point);
            b.writeBigInteger(BigInteger(7));
        });
    };
    // The certificate of an RSA key under the Ed25519 certificate type.
    auto certificate = body([](common::ByteArrayWriter& b) {
        b.writeString("ssh-ed25519-cert-v01@openssh.com");
        // The type name promises an Ed25519 certificate while the blob inside names itself an RSA
        // one. The private fields are left out, because reading fails at the certificate.
        b.writeBinaryString(dataCertificate("rsa")->getEncoded());
    });
    // The p rows 0 and 1 include the largest value still refused, and -5 shows that a negative
    // mpint is read with its sign and not as a large positive number.
    const std::pair<std::vector<std::uint8_t>, std::string> rows[] = {
        {rsa(BigInteger(0), rsaKey->getPrimeQ()), "The RSA prime p must be greater than 1"},
        {rsa(BigInteger(1), rsaKey->getPrimeQ()), "The RSA prime p must be greater than 1"},
        {rsa(rsaKey->getPrimeP(), BigInteger(-5)), "The RSA prime q must be greater than 1"},
        {ecdsa("nistp999", ec->getPublicOctet()), "Unsupported named curve nistp999"},
        {ecdsa("nistp256", {}), "Empty EC point"},
        {certificate, "Failed to obtain certificate key instance from Vask: "
                      "The encoded certificate is not ssh-ed25519-cert-v01@openssh.com"},
    };
    for (const auto& [message, reason] : rows) EXPECT_EQ(readFailure(message), reason);
}

TEST(SshAgentAddKey, ReadsTheIetfAddKeyBody) {
    SshKeyPair pair = generated("ed25519");
    KeyConstraints c;
    c.lifetime = common::UnsignedInteger32(42);
    auto body = [&](const std::string& passphrase) {
        common::ByteArrayWriter w;
        w.write(202);
        w.write(0);
        // The key arrives as a complete OpenSSH private key file inside one binary string, so an
        // encrypted file can be embedded just as well as a plain one.
        w.writeBinaryString(common::OpenSSHPrivateKeyFile(pair, passphrase, "").getFormattedKey());
        // This string sits between the key file and the comment. The reader has to consume it to
        // reach "bob@tarvel", which is what getComment must return.
        w.writeString("ignored");
        w.writeString("bob@tarvel");
        w.write(c.toByteArray());
        return w.toByteArray();
    };
    SshAgentAddKey message;
    message.fromByteArray(body(""));
    EXPECT_EQ(message.getMessageType(), 202);
    EXPECT_EQ(message.getMessageName(), "SSH_AGENT_ADD_KEY");
    // Stops the test on a null key, which the next check would dereference.
    ASSERT_TRUE(message.getPrivateKey());
    EXPECT_TRUE(message.getPrivateKey()->equals(*pair.getPrivateKey()));
    EXPECT_EQ(message.getComment(), "bob@tarvel");
    EXPECT_EQ(message.getConstraints().lifetime.longValue(), 42);

    // A key file that needs a passphrase leaves the message empty.
    SshAgentAddKey locked;
    // Capture has to start before the parse: the passphrase failure is reported on stderr instead
    // of being thrown to the caller.
    testing::internal::CaptureStderr();
    locked.fromByteArray(body("secret"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("InvalidPassphraseException"), std::string::npos);
    EXPECT_FALSE(locked.getPrivateKey());
    // The body does carry "bob@tarvel", so an empty comment shows that no later field is taken
    // over once the key cannot be opened.
    EXPECT_EQ(locked.getComment(), "");

    SshAgentAddKey broken;
    // After 202 and the zero byte, the bytes 0, 0, 0, 9 announce a 9-byte key file, but nothing
    // follows. Unlike the locked key, a truncated body throws.
    EXPECT_THROW(broken.fromByteArray(std::vector<std::uint8_t>{202, 0, 0, 0, 0, 9}), InvalidMessageException);
}
