/*
 * Encodes and decodes RSA public keys for SSH and verifies PKCS #1 v1.5 signatures over them. A
 * constructor or init sets key_, from which the numbers, blob, fingerprint, equality and hash are
 * derived. Both verify methods first separate an optional algorithm name from the raw signature,
 * settle which algorithm applies, and then share verifyVaskSignature, which also copes with
 * signatures that lost their leading zeros.
 */
#include "common/ssh/components/Ssh2RsaPublicKey.h"

#include <openssl/core_names.h>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshKeyFingerprint.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/SystemProperties.h"

namespace quorlin::common {

Ssh2RsaPublicKey::Ssh2RsaPublicKey(VaskKey key) : key_(std::move(key)) {
    if (!vask::isType(key_, "RSA")) throw InvalidKeyException("Not an RSA public key");
}

Ssh2RsaPublicKey::Ssh2RsaPublicKey(const BigInteger& modulus, const BigInteger& publicExponent)
    : key_(vask::rsaPublic(modulus, publicExponent)) {}

void Ssh2RsaPublicKey::requireKey() const {
    if (!key_) throw IllegalStateException("The key has not been initialised");
}

int Ssh2RsaPublicKey::getBitLength() const { return getModulus().bitLength(); }

BigInteger Ssh2RsaPublicKey::getModulus() const {
    requireKey();
    return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_N);
}

BigInteger Ssh2RsaPublicKey::getPublicExponent() const {
    requireKey();
    return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_E);
}

// Rounds the modulus size up to whole bytes: 2048 bits give 256, while 2047 bits give 255 plus 1,
// again 256.
int Ssh2RsaPublicKey::getSignatureLength() const {
    int bits = getBitLength();
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

std::vector<std::uint8_t> Ssh2RsaPublicKey::getEncoded() const {
    try {
        ByteArrayWriter w;
        w.writeString(getEncodingAlgorithm());
        // On the wire the exponent comes before the modulus, the reverse of the constructor's
        // argument order; init reads them in this same order.
        w.writeBigInteger(getPublicExponent());
        w.writeBigInteger(getModulus());
        return w.toByteArray();
    } catch (...) {
        throw SshException("Failed to encoded key data", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::string Ssh2RsaPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void Ssh2RsaPublicKey::init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) {
    // Without this cap, a start beyond the blob would make the unsigned subtraction below wrap to
    // a huge length.
    if (start > blob.size()) start = blob.size();
    length = std::min(length, blob.size() - start);
    ByteArrayReader r(blob.data(), start, length);
    // Declared outside the first try because the second one uses them. Splitting the work lets a
    // parsing failure and a provider failure carry different messages.
    BigInteger e, n;
    try {
        std::string name = r.readString();
        if (name != getEncodingAlgorithm())
            throw SshException("The encoded key is not " + getEncodingAlgorithm(), SshException::INTERNAL_ERROR);
        e = r.readBigInteger();
        n = r.readBigInteger();
    } catch (const SshException&) {
        // Passes the wrong-algorithm error through with its own message instead of the generic one
        // below.
        throw;
    } catch (...) {
        throw SshException("Failed to read encoded key data", SshException::INTERNAL_ERROR);
    }
    try {
        // Note the switch to modulus first. key_ is replaced only when the provider accepts the
        // numbers, so a failed init keeps the earlier key.
        key_ = vask::rsaPublic(n, e);
    } catch (...) {
        throw SshException("Failed to obtain RSA key instance from Vask", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

std::string Ssh2RsaPublicKey::test() {
    return vask::testKeyAlgorithm("RSA", "RSA", "SHA1");
}

bool Ssh2RsaPublicKey::isKnownSignatureAlgorithm(const std::string& name) {
    return name == "ssh-rsa" || name == "rsa-sha2-256" || name == "rsa-sha2-512";
}

// Any name outside the two SHA-2 ones yields SHA1, including names that are not RSA algorithms, so
// a caller that has to reject unknown names must test isKnownSignatureAlgorithm beforehand.
const char* Ssh2RsaPublicKey::digestFor(const std::string& name) {
    if (name == "rsa-sha2-256") return "SHA256";
    if (name == "rsa-sha2-512") return "SHA512";
    return "SHA1";
}

// Peeks at the first four bytes as a name length. A signature starting 00 00 00 0C gives 12, so
// the 12 letters of "rsa-sha2-256" are read; a value outside 1 to 99 means a raw signature and
// returns nullopt.
std::optional<std::string> Ssh2RsaPublicKey::signatureAlgorithmOf(std::span<const std::uint8_t> signature) {
    ByteArrayReader r(signature);
    std::int64_t first = r.readInt();
    if (first < 1 || first > 99) return std::nullopt;
    // Goes back to the start because readString reads the length field itself.
    r.reset();
    return r.readString("UTF-8");
}

namespace {

// Splits a signature into its algorithm name (when framed) and the raw signature.
std::vector<std::uint8_t> unframe(std::span<const std::uint8_t> signature, std::optional<std::string>& name) {
    // Applies the same 1 to 99 test as signatureAlgorithmOf, so both agree on which signatures are
    // framed.
    ByteArrayReader r(signature);
    std::int64_t first = r.readInt();
    if (first >= 1 && first <= 99) {
        r.reset();
        name = r.readString("UTF-8");
        return r.readBinaryString();
    }
    // An empty name tells the caller to pick the algorithm itself; the bytes are then the whole
    // input.
    name.reset();
    return std::vector<std::uint8_t>(signature.begin(), signature.end());
}

}  // namespace

bool Ssh2RsaPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> data) {
    try {
        std::optional<std::string> named;
        std::vector<std::uint8_t> raw = unframe(signature, named);
        // The default for a signature without a name; a recognised name inside the signature
        // overrides it.
        std::string algorithm = getSigningAlgorithm();
        if (named) {
            // Needed because digestFor would map an unknown name to SHA1 instead of failing.
            if (!isKnownSignatureAlgorithm(*named)) {
                Log::debug("Refusing RSA signature of unknown algorithm {}", *named);
                return false;
            }
            algorithm = *named;
        }
        requireKey();
        return verifyVaskSignature(raw, algorithm, data, true);
    } catch (...) {
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

// Stricter than verifySignature: the caller's algorithm decides, not the signature. An "ssh-rsa"
// signature is refused where "rsa-sha2-256" was negotiated, and a signature without a name is
// checked with the negotiated digest.
bool Ssh2RsaPublicKey::verifySignatureFor(const std::string& negotiatedAlgorithm,
                                          std::span<const std::uint8_t> signature,
                                          std::span<const std::uint8_t> data) const {
    if (!isKnownSignatureAlgorithm(negotiatedAlgorithm)) return false;
    try {
        std::optional<std::string> named;
        std::vector<std::uint8_t> raw = unframe(signature, named);
        if (named && *named != negotiatedAlgorithm) {
            Log::debug("Refusing {} signature where {} was negotiated", *named, negotiatedAlgorithm);
            return false;
        }
        requireKey();
        return verifyVaskSignature(raw, negotiatedAlgorithm, data, true);
    } catch (...) {
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

// Assumes key_ is set, which both callers ensure through requireKey. allowCorrection is true on
// the outer call and false on the single retry, so the recursion goes one level deep at most.
bool Ssh2RsaPublicKey::verifyVaskSignature(std::span<const std::uint8_t> sig, const std::string& algorithm,
                                           std::span<const std::uint8_t> data, bool allowCorrection) const {
    const char* digest = digestFor(algorithm);
    std::size_t expected = static_cast<std::size_t>(getSignatureLength());
    bool corrected = false;
    bool result = false;
    try {
        // A signature is a number as long as the modulus, and a sender may drop its leading zero
        // bytes. For a 2048-bit key, 255 bytes are copied to offset 1 of a zeroed 256-byte buffer,
        // which leaves the value unchanged.
        if (allowCorrection && sig.size() < expected) {
            if (Log::isDebugEnabled())
                Log::debug("No Padding Detected: Expected signature length of {} (modulus={}) but got {}", expected,
                           getBitLength(), sig.size());
            std::vector<std::uint8_t> padded(expected, 0);
            std::copy(sig.begin(), sig.end(), padded.begin() + static_cast<long>(expected - sig.size()));
            corrected = true;
            result = vask::verify(key_, digest, padded, data);
        } else {
            result = vask::verify(key_, digest, sig, data);
        }
    } catch (const SignatureException&) {
        // On the retry the provider's error goes to the caller; on the first pass it only counts
        // as a failed check, so the retry below can still run.
        if (!allowCorrection) throw;
        Log::debug("Signature failed. Falling back to raw signature data.");
        result = false;
    }
    // Only a padded attempt is repeated, this time with the bytes as received. A full-length
    // signature that failed is not tried again.
    if (!result && corrected) result = verifyVaskSignature(sig, algorithm, data, false);
    if (!result && Log::isDebugEnabled() && SystemProperties::get("mirvane.verbose", "false") == "true")
        Log::debug("Vask Reports Invalid Signature: Expected signature length of {} (modulus={}) but got {}",
                   expected, getBitLength(), sig.size());
    return result;
}

// Tests for the SshRsaPublicKey interface rather than this class, so another implementation with
// the same fingerprint compares equal.
bool Ssh2RsaPublicKey::equals(const SshPublicKey& other) const {
    if (!dynamic_cast<const SshRsaPublicKey*>(&other)) return false;
    try {
        return getFingerprint() == other.getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

// Follows equals by hashing the fingerprint; a key without material makes getEncoded throw and
// gets 0.
std::size_t Ssh2RsaPublicKey::hashCode() const {
    try {
        return std::hash<std::string>()(getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

}  // namespace quorlin::common
