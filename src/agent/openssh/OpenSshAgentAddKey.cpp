/*
 * Writes and reads the body of an add-identity request as key fields, then comment, then
 * constraints. constructByteArray and constructMessage do this through encodeKey and decodeKey,
 * which must agree on field order because the fields carry no tags. The helpers raise IOException,
 * and the two message methods run inside asInvalidMessage, so callers see InvalidMessageException
 * instead. type_ decides on both sides which constraint form applies. A certificate changes the
 * type name and leaves out most public fields, but the same branch per key type serves both forms.
 */
#include "agent/openssh/OpenSshAgentAddKey.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "agent/exceptions/InvalidMessageException.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/util/SecretBytes.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/Ssh2RsaPublicKey.h"
#include "common/ssh/components/vask/SshEd25519PublicKeyVask.h"
#include "common/util/Exceptions.h"
#include "common/util/Rsa.h"
#include "common/util/Text.h"

namespace quorlin::agent {

using common::BigInteger;
using common::ByteArrayReader;
using common::ByteArrayWriter;
using common::IOException;
using common::SecretBytes;
using common::SshKeyPair;
using common::SshPrivateKey;
using common::SshPublicKey;

namespace {

constexpr std::size_t kEd25519KeyBytes = 32;

[[noreturn]] void unsupported(const std::string& type) {
    throw IOException(common::text::format("Unsupported key type %s", type.c_str()));
}

// Takes the public key first, in the order the text names them. keysOf uses it both for a wrong
// class and for two keys of one class that differ.
[[noreturn]] void mismatch(const SshPublicKey& publicKey, const SshPrivateKey& privateKey) {
    throw IOException(common::text::format("The public key (%s) does not match the private key (%s)",
                                           publicKey.getAlgorithm().c_str(), privateKey.getAlgorithm().c_str()));
}

// The key pair's classes for one algorithm, or the mismatch error.
template <typename Private, typename Public>
std::pair<const Private*, const Public*> keysOf(const SshPrivateKey& privateKey, const SshPublicKey& publicKey) {
    // A pointer cast gives null for a wrong class, so one test covers both keys. The returned
    // pointers borrow from the caller's references and must not outlive those keys.
    auto* priv = dynamic_cast<const Private*>(&privateKey);
    auto* pub = dynamic_cast<const Public*>(&publicKey);
    if (!priv || !pub) mismatch(publicKey, privateKey);
    // The agent takes the public fields from the public key and the private ones from the
    // private key: a pair of two different keys would give it a key that cannot sign.
    bool same = EVP_PKEY_eq(privateKey.getVaskPrivateKey(), publicKey.getVaskPublicKey()) == 1;
    // EVP_PKEY_eq gives 1 only for equal keys; 0 and its negative results all count as a mismatch.
    // The comparison can leave entries in OpenSSL's per-thread error queue, which a later call
    // could mistake for its own failure.
    ERR_clear_error();
    if (!same) mismatch(publicKey, privateKey);
    return {priv, pub};
}

// The CRT exponents are d mod (p - 1) and d mod (q - 1): a prime of 1 or less makes no key.
void checkPrime(const BigInteger& prime, const char* what) {
    // With a prime of 1 the exponent would be taken modulo 0; 2 is the smallest value let through.
    if (prime <= BigInteger(1))
        throw IOException(common::text::format("The RSA prime %s must be greater than 1", what));
}

bool isCertificateType(const std::string& name) { return common::text::endsWith(name, "-cert-v01@openssh.com"); }

// A key cut short or padded with garbage must not become a key.
std::vector<std::uint8_t> readFixed(ByteArrayReader& reader, std::size_t size, const char* what) {
    std::vector<std::uint8_t> bytes = reader.readBinaryString();
    if (bytes.size() != size) {
        // The rejected bytes may be part of a private key, so they are wiped before the vector is
        // freed. Wiping keeps the size, so the message below still reports the length received.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw IOException(common::text::format("The %s is %zu bytes long, not %zu", what, bytes.size(), size));
    }
    return bytes;
}

// OpenSSH's form of the constraints, in the order ssh-add writes them: the lifetime, then the
// confirmation of each use (flag151, which OpenSSH calls "confirm"). Those it has no code for are
// refused rather than dropped, so that a key never reaches the agent less restricted than its
// caller asked.
void writeOpenSshConstraints(ByteArrayWriter& w, const KeyConstraints& c) {
    auto refuse = [](const char* what) {
        throw IOException(common::text::format("The OpenSSH agent cannot enforce the %s constraint", what));
    };
    // All refusals come before the first constraint byte is written. The two counters compare with
    // UNLIMITED, not 0, so a use limit of 0 is refused just like a limit of 5.
    if (c.useLimit.longValue() != KeyConstraints::UNLIMITED) refuse("use limit");
    if (c.forwardingSteps.longValue() != KeyConstraints::UNLIMITED) refuse("forwarding steps");
    if (!c.forwardingPath.empty()) refuse("forwarding path");
    if (c.flag150) refuse("SSH-1 compatibility");
    // A lifetime of 0 means no limit and is expressed by writing nothing. A lifetime of 3600
    // becomes the byte 1 followed by 00 00 0E 10.
    if (c.lifetime.longValue() != 0) {
        w.write(OpenSshAgentAddKey::SSH_AGENT_CONSTRAIN_LIFETIME);
        w.writeUINT32(c.lifetime);
    }
    // The code stands alone here, whereas the IETF form in KeyConstraints follows its flag code
    // with a value byte.
    if (c.flag151) w.write(OpenSshAgentAddKey::SSH_AGENT_CONSTRAIN_CONFIRM);
}

// Consumes everything left in the reader, so it must run last. Fields whose code is absent keep
// their defaults, and a repeated lifetime replaces the earlier one. The bytes 01 00 00 00 3C 02
// give a lifetime of 60 and set flag151.
KeyConstraints readOpenSshConstraints(ByteArrayReader& r) {
    KeyConstraints c;
    while (r.available() > 0) {
        const int code = r.read();
        if (code == OpenSshAgentAddKey::SSH_AGENT_CONSTRAIN_LIFETIME) {
            c.lifetime = r.readUINT32();
        } else if (code == OpenSshAgentAddKey::SSH_AGENT_CONSTRAIN_CONFIRM) {
            c.flag151 = true;
        } else {
            // Each code has a value of its own size, so an unknown one cannot be skipped.
            throw IOException(common::text::format("Unsupported key constraint %d", code));
        }
    }
    return c;
}

}  // namespace

// The message type is settled here from the constraints, and writing later looks at type_ alone. A
// lifetime of 60 selects the constrained form; a forwarding path does too, but is then refused
// when the body is written.
OpenSshAgentAddKey::OpenSshAgentAddKey(std::shared_ptr<SshPrivateKey> privateKey, std::shared_ptr<SshPublicKey> publicKey,
                                       std::string comment, KeyConstraints constraints)
    : AddKeyMessage(constraints.isDefault() ? messages::SSH_AGENTC_ADD_IDENTITY : messages::SSH_AGENTC_ADD_ID_CONSTRAINED,
                    std::move(privateKey), std::move(publicKey), std::move(comment), std::move(constraints)) {}

std::string OpenSshAgentAddKey::getMessageName() const {
    return type_ == messages::SSH_AGENTC_ADD_ID_CONSTRAINED ? "SSH_AGENTC_ADD_ID_CONSTRAINED" : "SSH_AGENTC_ADD_IDENTITY";
}

void OpenSshAgentAddKey::constructByteArray(ByteArrayWriter& writer) const {
    asInvalidMessage([&] {
        encodeKey(writer);
        writer.writeString(comment_);
        // The plain form ends with the comment, so nothing may be written after it.
        if (type_ == messages::SSH_AGENTC_ADD_ID_CONSTRAINED) writeOpenSshConstraints(writer, constraints_);
    });
}

// Picks the branch from the private key's algorithm; keysOf then proves that the public key
// belongs to it. A failure part way leaves the fields already written in the writer.
void OpenSshAgentAddKey::encodeKey(ByteArrayWriter& w) const {
    if (!privateKey_ || !publicKey_) throw IOException("A key to add needs both its private and its public key");
    const SshPrivateKey& priv = *privateKey_;
    const auto* certificate = dynamic_cast<const common::OpenSshCertificate*>(publicKey_.get());
    // The certified key is needed below both for the comparison with the private key and as the
    // source of public values, so a certificate without one cannot be used.
    if (certificate && !certificate->getCertifiedKey()) throw IOException("The certificate has not been initialised");
    const SshPublicKey& pub = certificate ? *certificate->getCertifiedKey() : *publicKey_;
    const std::string name = priv.getAlgorithm();
    // Tested before the first write, so an unknown type adds nothing to the writer.
    const bool known = name == "ssh-dss" || name == "ssh-rsa" || name == "ssh-ed25519" ||
                       common::text::startsWith(name, "ecdsa-sha2-nistp");
    if (!known) unsupported(name);

    // A certificate add names the certificate type and carries the whole certificate, which
    // holds the public fields; the private fields follow.
    if (certificate) {
        w.writeString(certificate->getEncodingAlgorithm());
        w.writeBinaryString(certificate->getEncoded());
    } else {
        w.writeString(name);
    }
    if (name == "ssh-dss") {
        // DSA is supported only as a plain key; decodeKey refuses a DSA certificate as well.
        if (certificate) unsupported(certificate->getEncodingAlgorithm());
        auto [key, dsa] = keysOf<common::Ssh2DsaPrivateKey, common::Ssh2DsaPublicKey>(priv, pub);
        w.writeBigInteger(dsa->getP());
        w.writeBigInteger(dsa->getQ());
        w.writeBigInteger(dsa->getG());
        w.writeBigInteger(dsa->getY());
        w.writeBigInteger(key->getX());
    } else if (name == "ssh-rsa") {
        // The coefficient and the primes are read from the CRT class, so an RSA private key of
        // another class fails the cast and is reported as a mismatch.
        auto [key, rsa] = keysOf<common::Ssh2RsaPrivateCrtKey, common::SshRsaPublicKey>(priv, pub);
        if (!certificate) {
            // Modulus first, then exponent: the reverse of their order in an ssh-rsa public key
            // blob.
            w.writeBigInteger(rsa->getModulus());
            w.writeBigInteger(rsa->getPublicExponent());
        }
        // The order is d, the coefficient, p, q. The two CRT exponents are not sent; decodeKey
        // works them out again from d and the primes.
        w.writeBigInteger(key->getPrivateExponent());
        w.writeBigInteger(key->getCrtCoefficient());
        w.writeBigInteger(key->getPrimeP());
        w.writeBigInteger(key->getPrimeQ());
    } else if (name == "ssh-ed25519") {
        auto [key, ed] = keysOf<common::AbstractEdDsaPrivateKeyVask, common::SshEd25519PublicKeyVask>(priv, pub);
        std::vector<std::uint8_t> a = ed->getA();
        // The private string is the 32-byte seed followed by the 32-byte public key, 64 bytes in
        // all, which is the length decodeKey insists on.
        SecretBytes secret(key->getSeed());
        secret.append(a);
        // Unlike the RSA and ECDSA public fields, this one is written even after a certificate,
        // and decodeKey reads it in both cases.
        w.writeBinaryString(a);
        w.writeBinaryString(secret.span());
    } else {
        auto [key, ec] = keysOf<common::Ssh2EcdsaSha2NistPrivateKey, common::Ssh2EcdsaSha2NistPublicKey>(priv, pub);
        if (!certificate) {
            w.writeString(ec->getCurve());
            w.writeBinaryString(ec->getPublicOctet());
        }
        // The private scalar is fetched from the OpenSSL key by parameter name and is the only
        // field that follows an ECDSA certificate.
        w.writeBigInteger(common::vask::getBn(key->sharedKey(), OSSL_PKEY_PARAM_PRIV_KEY));
    }
}

void OpenSshAgentAddKey::constructMessage(ByteArrayReader& reader) {
    asInvalidMessage([&] {
        SshKeyPair pair = decodeKey(reader);
        // The pair's public half is the certificate itself when the body carried one.
        privateKey_ = pair.getPrivateKey();
        publicKey_ = pair.getPublicKey();
        comment_ = reader.readString();
        // A plain request normally has no bytes left here, so KeyConstraints(reader) loops zero
        // times and keeps the defaults. Any bytes that do remain are read with the IETF codes, not
        // OpenSSH's.
        constraints_ =
            type_ == messages::SSH_AGENTC_ADD_ID_CONSTRAINED ? readOpenSshConstraints(reader) : KeyConstraints(reader);
    });
}

SshKeyPair OpenSshAgentAddKey::decodeKey(ByteArrayReader& r) {
    const std::string name = r.readString();
    std::shared_ptr<SshPublicKey> certificate;
    std::shared_ptr<SshPublicKey> certified;
    if (isCertificateType(name)) {
        certificate = common::SshPublicKeyFileFactory::decodeSSH2PublicKey(name, r.readBinaryString());
        // The type name only claims a certificate. The cast and the certified key confirm it
        // before any private field is read.
        auto* cert = dynamic_cast<common::OpenSshCertificate*>(certificate.get());
        if (!cert || !cert->getCertifiedKey()) unsupported(name);
        certified = cert->getCertifiedKey();
    }
    const std::string keyType = certified ? certified->getEncodingAlgorithm() : name;
    // Values no key has are the body's fault, whatever kind of error the key classes raise for
    // them (the platform's refusal, an unknown curve name, an empty point): they become I/O
    // errors with the same text.
    try {
        std::shared_ptr<SshPrivateKey> privateKey;
        // Starts as the certified key, or null for a plain body, in which case the chosen branch
        // must fill it in.
        std::shared_ptr<SshPublicKey> publicKey = certified;
        // A certified DSA key fails this test, matches no later branch and ends in unsupported.
        if (keyType == "ssh-dss" && !certified) {
            // Declarators are initialised from left to right, so the reads follow the wire order.
            // Reads placed directly in a constructor's arguments would have no guaranteed order.
            BigInteger p = r.readBigInteger(), q = r.readBigInteger(), g = r.readBigInteger(), y = r.readBigInteger();
            BigInteger x = r.readBigInteger();
            privateKey = std::make_shared<common::Ssh2DsaPrivateKey>(p, q, g, x, y);
            publicKey = std::make_shared<common::Ssh2DsaPublicKey>(p, q, g, y);
        } else if (keyType == "ssh-rsa") {
            BigInteger n, e;
            if (certified) {
                // The body does not repeat n and e after a certificate, so they come from the
                // certified key.
                auto* rsa = dynamic_cast<const common::SshRsaPublicKey*>(certified.get());
                if (!rsa) unsupported(name);
                n = rsa->getModulus();
                e = rsa->getPublicExponent();
            } else {
                n = r.readBigInteger();
                e = r.readBigInteger();
                publicKey = std::make_shared<common::Ssh2RsaPublicKey>(n, e);
            }
            // The wire order puts the coefficient before the primes, while the key's constructor
            // takes it last.
            BigInteger d = r.readBigInteger(), iqmp = r.readBigInteger(), p = r.readBigInteger(), q = r.readBigInteger();
            checkPrime(p, "p");
            checkPrime(q, "q");
            // The missing CRT exponents are derived here. With p = 11, q = 3 and d = 7 they are 7
            // mod 10 = 7 and 7 mod 2 = 1.
            privateKey = std::make_shared<common::Ssh2RsaPrivateCrtKey>(
                n, e, d, p, q, common::Rsa::getPrimeExponent(d, p), common::Rsa::getPrimeExponent(d, q), iqmp);
        } else if (common::text::startsWith(keyType, "ecdsa-sha2-nistp")) {
            std::shared_ptr<common::Ssh2EcdsaSha2NistPublicKey> ec;
            if (certified) {
                ec = std::dynamic_pointer_cast<common::Ssh2EcdsaSha2NistPublicKey>(certified);
                if (!ec) unsupported(name);
            } else {
                std::string curve = r.readString();
                std::vector<std::uint8_t> q = r.readBinaryString();
                ec = std::make_shared<common::Ssh2EcdsaSha2NistPublicKey>(common::ECUtils::decodeKey(q, curve), curve);
                // The body names the curve twice, in the key type and in its own field. The two
                // must agree, or the key would carry another algorithm than the one announced.
                if (ec->getAlgorithm() != keyType)
                    throw IOException("The curve " + curve + " does not belong to key type " + keyType);
                publicKey = ec;
            }
            BigInteger d = r.readBigInteger();
            privateKey = std::make_shared<common::Ssh2EcdsaSha2NistPrivateKey>(
                common::vask::ecPrivate(ec->curve().opensslGroup, d, ec->getPublicOctet()), ec->getCurve());
        } else if (keyType == "ssh-ed25519") {
            std::vector<std::uint8_t> a = readFixed(r, kEd25519KeyBytes, "Ed25519 public key");
            SecretBytes secret(readFixed(r, 2 * kEd25519KeyBytes, "Ed25519 private key"));
            // Only the first 32 of the 64 bytes are the seed; the public half passed along is the
            // string read before it.
            privateKey = std::make_shared<common::SshEd25519PrivateKeyVask>(secret.first(kEd25519KeyBytes), a);
            if (!certified) publicKey = std::make_shared<common::SshEd25519PublicKeyVask>(a);
        } else {
            unsupported(name);
        }
        // The certificate takes the place of the bare public key, so encoding this pair again
        // produces the certificate form.
        return SshKeyPair(privateKey, certificate ? certificate : publicKey);
    } catch (const common::GeneralSecurityException& e) {
        // The first error is kept as the cause, and constructMessage then turns this IOException
        // into an InvalidMessageException.
        throw IOException(e.getMessage(), std::current_exception());
    } catch (const common::IllegalStateException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    } catch (const common::IndexOutOfBoundsException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    }
}

}  // namespace quorlin::agent
