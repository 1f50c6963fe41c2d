// The certificate key types of the RSA, ECDSA and Ed25519 keys.
#include <iostream>

#include "common/ssh/SshException.h"
#include "common/ssh/components/OpenSshEcdsaCertificate.h"
#include "common/ssh/components/OpenSshEd25519Certificate.h"
#include "common/ssh/components/OpenSshRsaCertificate.h"
#include "common/ssh/components/vask/SshEd25519PublicKeyVask.h"

namespace quorlin::common {

namespace {

// Must be called from inside a catch block: std::current_exception() is null elsewhere, and the
// exception being handled is both printed and attached as the cause of the SshException.
[[noreturn]] void keyFailure(const char* message) {
    printErrorChain(std::current_exception());
    throw SshException(message, SshException::INTERNAL_ERROR, std::current_exception());
}

// Two keys match when their fingerprints are the same string. A fingerprint that cannot be
// computed counts as unequal, so a key in that state does not even match itself here.
bool sameFingerprint(const SshPublicKey& a, const SshPublicKey& b) {
    try {
        return a.getFingerprint() == b.getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

// Hashes the same string that sameFingerprint compares, so keys found equal there also hash alike.
// A key without a fingerprint falls back to 0 instead of raising.
std::size_t fingerprintHash(const SshPublicKey& k) {
    try {
        return std::hash<std::string>()(k.getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

// Guards the methods that need a decoded key; certifiedKey_ stays empty until decodePublicKey has
// succeeded.
void requireKey(const std::shared_ptr<SshPublicKey>& key) {
    if (!key) throw IllegalStateException("The certificate has not been initialised");
}

}  // namespace

// RSA

void OpenSshRsaCertificate::decodePublicKey(ByteArrayReader& reader) {
    try {
        // The exponent precedes the modulus in the blob, while the key constructor takes the
        // modulus first. Swapping the two reads would exchange the numbers without any error at
        // this point.
        BigInteger e = reader.readBigInteger();
        BigInteger n = reader.readBigInteger();
        certifiedKey_ = std::make_shared<Ssh2RsaPublicKey>(n, e);
    } catch (...) {
        keyFailure("Failed to obtain RSA public key instance");
    }
}

// Gives the RSA methods below the concrete key type. An empty certifiedKey_ raises
// IllegalStateException, and the reference cast raises std::bad_cast should the key be of another
// class.
Ssh2RsaPublicKey& OpenSshRsaCertificate::rsaKey() const {
    requireKey(certifiedKey_);
    return dynamic_cast<Ssh2RsaPublicKey&>(*certifiedKey_);
}

int OpenSshRsaCertificate::getBitLength() const { return rsaKey().getBitLength(); }
EVP_PKEY* OpenSshRsaCertificate::getVaskPublicKey() const { return rsaKey().getVaskPublicKey(); }
BigInteger OpenSshRsaCertificate::getModulus() const { return rsaKey().getModulus(); }
BigInteger OpenSshRsaCertificate::getPublicExponent() const { return rsaKey().getPublicExponent(); }

// Runs on a fresh key object rather than on certifiedKey_, so the algorithm can be tested before
// any certificate has been decoded.
std::string OpenSshRsaCertificate::test() {
    Ssh2RsaPublicKey probe;
    return probe.test();
}

bool OpenSshRsaCertificate::verifySignature(std::span<const std::uint8_t> signature,
                                            std::span<const std::uint8_t> data) {
    return rsaKey().verifySignature(signature, data);
}

// Any RSA public key class is admitted to the comparison, not just certificates; the fingerprints
// then decide.
bool OpenSshRsaCertificate::equals(const SshPublicKey& other) const {
    return dynamic_cast<const SshRsaPublicKey*>(&other) && sameFingerprint(*this, other);
}

std::size_t OpenSshRsaCertificate::hashCode() const { return fingerprintHash(*this); }

// ECDSA

OpenSshEcdsaCertificate::OpenSshEcdsaCertificate(std::string certName, const std::string& providerCurve)
    : certName_(std::move(certName)), curve_(ECUtils::curveForKeyName(providerCurve)) {}

void OpenSshEcdsaCertificate::decodePublicKey(ByteArrayReader& reader) {
    try {
        // The identifier is read and checked before the point, so a blob for another curve fails
        // here and not later as a malformed point.
        ECUtils::requireCurveIdentifier(*curve_, reader.readString());
        std::vector<std::uint8_t> point = reader.readBinaryString();
        // Checks only the form of the point: for 256 field bits it must be 2 * 32 + 1 = 65 bytes
        // starting with 0x04. The exception thrown here is caught below and leaves as an
        // SshException like every other failure.
        if (!ECUtils::fromByteArray(point, curve_->fieldBits)) throw InvalidKeySpecException("Invalid EC point");
        VaskKey key = vask::ecPublic(curve_->opensslGroup, point);
        certifiedKey_ = std::make_shared<Ssh2EcdsaSha2NistPublicKey>(key, curve_->providerCurve);
    } catch (...) {
        keyFailure("Failed to obtain ECDSA public key instance");
    }
}

// Returns null before decoding, where the RSA certificate raises IllegalStateException, so callers
// must check the result.
EVP_PKEY* OpenSshEcdsaCertificate::getVaskPublicKey() const {
    return certifiedKey_ ? certifiedKey_->getVaskPublicKey() : nullptr;
}

std::string OpenSshEcdsaCertificate::test() {
    return vask::testKeyAlgorithm("EC", "ECDSA", curve_->digest);
}

bool OpenSshEcdsaCertificate::verifySignature(std::span<const std::uint8_t> signature,
                                              std::span<const std::uint8_t> data) {
    requireKey(certifiedKey_);
    return certifiedKey_->verifySignature(signature, data);
}

// Requires the same concrete class, so certificates for different curves are never equal. Two
// undecoded certificates of one class are equal, a decoded and an undecoded one are not, and
// otherwise the certified keys alone decide.
bool OpenSshEcdsaCertificate::equals(const SshPublicKey& other) const {
    if (this == &other) return true;
    if (typeid(other) != typeid(*this)) return false;
    auto& o = dynamic_cast<const OpenSshEcdsaCertificate&>(other);
    if (!certifiedKey_ && !o.certifiedKey_) return true;
    return certifiedKey_ && o.certifiedKey_ && certifiedKey_->equals(*o.certifiedKey_);
}

// An undecoded certificate hashes to 31, which agrees with equals treating two such certificates
// as equal.
std::size_t OpenSshEcdsaCertificate::hashCode() const { return 31 + (certifiedKey_ ? certifiedKey_->hashCode() : 0); }

// Ed25519

void OpenSshEd25519Certificate::decodePublicKey(ByteArrayReader& reader) {
    try {
        // The blob holds the raw key as one length-prefixed string, with no curve identifier
        // before it as in the ECDSA form.
        std::vector<std::uint8_t> raw = reader.readBinaryString();
        certifiedKey_ = std::make_shared<SshEd25519PublicKeyVask>(std::span<const std::uint8_t>(raw));
    } catch (...) {
        keyFailure("Failed to obtain Ed25519 public key instance");
    }
}

EVP_PKEY* OpenSshEd25519Certificate::getVaskPublicKey() const {
    return certifiedKey_ ? certifiedKey_->getVaskPublicKey() : nullptr;
}

std::string OpenSshEd25519Certificate::test() {
    return vask::testKeyAlgorithm("Ed25519");
}

bool OpenSshEd25519Certificate::verifySignature(std::span<const std::uint8_t> signature,
                                                std::span<const std::uint8_t> data) {
    requireKey(certifiedKey_);
    return certifiedKey_->verifySignature(signature, data);
}

bool OpenSshEd25519Certificate::equals(const SshPublicKey& other) const {
    // Admits a plain Ed25519 key of exactly this class, or any Ed25519 certificate; other classes
    // are rejected before a fingerprint is computed.
    if (typeid(other) != typeid(SshEd25519PublicKeyVask) && !dynamic_cast<const OpenSshEd25519Certificate*>(&other))
        return false;
    return sameFingerprint(*this, other);
}

std::size_t OpenSshEd25519Certificate::hashCode() const { return fingerprintHash(*this); }

}  // namespace quorlin::common
