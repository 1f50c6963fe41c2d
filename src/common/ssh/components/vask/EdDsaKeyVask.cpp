/*
 * Implements the Ed25519 and Ed448 keys with one body of code, steered by a curve record that
 * holds names, key length and error text. A public key starts from a type-checked provider key or
 * empty, to be filled by init or loadPublicKey. Its SSH blob comes from the raw key, its
 * fingerprint from the blob, and equality and hash code from the fingerprint. Private keys compare
 * and hash through copies of the seed, which are wiped afterwards.
 */
#include "common/ssh/components/vask/EdDsaKeyVask.h"

#include <openssl/crypto.h>

#include <typeinfo>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshKeyFingerprint.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Text.h"

namespace quorlin::common {

// Keys keep a reference to their record, not a copy, so the records have to outlive the keys. The
// length also gives the reported bit length: 32 * 8 = 256 here and 57 * 8 = 456 for Ed448.
const EdDsaCurve kEd25519Curve{"ssh-ed25519", "Ed25519", 32, 9999, "The encoded key is not ed25519"};
const EdDsaCurve kEd448Curve{"ssh-ed448", "Ed448", 57, 9998, "The encoded key is not ed448"};

template <typename Base>
AbstractEdDsaPublicKeyVask<Base>::AbstractEdDsaPublicKeyVask(const EdDsaCurve& curve, VaskKey key)
    : curve_(curve), key_(std::move(key)) {
    if (!vask::isType(key_, curve_.providerName)) throw InvalidKeyException(std::string("Not an ") +
                                                                             curve_.providerName + " public key");
}

template <typename Base>
std::vector<std::uint8_t> AbstractEdDsaPublicKeyVask<Base>::decodeVaskKey() const {
    if (!key_) throw IllegalStateException("The key has not been initialised");
    return vask::rawPublic(key_);
}

template <typename Base>
void AbstractEdDsaPublicKeyVask<Base>::loadPublicKey(std::span<const std::uint8_t> raw) {
    key_ = vask::edPublic(curve_.providerName, raw);
}

template <typename Base>
std::vector<std::uint8_t> AbstractEdDsaPublicKeyVask<Base>::getEncoded() const {
    // A failure, including the IllegalStateException of an empty key, leaves as an SshException.
    // equals and hashCode catch just that type, and so can answer false and 0 for a key that
    // cannot be encoded.
    try {
        ByteArrayWriter w;
        w.writeString(curve_.sshName);
        w.writeBinaryString(decodeVaskKey());
        return w.toByteArray();
    } catch (...) {
        throw SshException("Failed to encoded key data", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

template <typename Base>
std::string AbstractEdDsaPublicKeyVask<Base>::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

template <typename Base>
void AbstractEdDsaPublicKeyVask<Base>::init(std::span<const std::uint8_t> blob, std::size_t start,
                                            std::size_t length) {
    // Start is clamped first so that the subtraction below cannot wrap: with a 51-byte blob, start
    // 60 becomes 51 and length becomes 0.
    if (start > blob.size()) start = blob.size();
    length = std::min(length, blob.size() - start);
    try {
        ByteArrayReader r(blob.data(), start, length);
        if (r.readString() != curve_.sshName) throw SshException(curve_.mismatch, SshException::INTERNAL_ERROR);
        std::vector<std::uint8_t> raw = r.readBinaryString();
        // The key is replaced as the last step, so an exception from the parsing above leaves the
        // earlier key in place.
        key_ = vask::edPublic(curve_.providerName, raw);
    } catch (const SshException&) {
        throw;
    } catch (...) {
        Log::error("Failed to initialise public key", std::current_exception());
        throw SshException("Failed to read encoded key data", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

template <typename Base>
std::string AbstractEdDsaPublicKeyVask<Base>::test() {
    return vask::testKeyAlgorithm(curve_.providerName);
}

template <typename Base>
bool AbstractEdDsaPublicKeyVask<Base>::verifySignature(std::span<const std::uint8_t> signature,
                                                       std::span<const std::uint8_t> data) {
    try {
        ByteArrayReader r(signature);
        // The first integer tells the two forms apart. A framed signature opens with the length of
        // its algorithm name, 11 for ssh-ed25519 or 9 for ssh-ed448; another value means the raw
        // form.
        std::int64_t first = r.readInt();
        if (first == static_cast<std::int64_t>(std::string(curve_.sshName).size())) {
            // Rewinds so that readString sees the length again, which readInt has just consumed.
            r.reset();
            // A framed signature of another algorithm is not one of ours, whatever its bytes.
            if (r.readString("UTF-8") != curve_.sshName) return false;
            std::vector<std::uint8_t> raw = r.readBinaryString();
            return verifyVaskSignature(raw, data);
        }
        return verifyVaskSignature(signature, data);
    } catch (...) {
        // This also wraps the SshException from verifyVaskSignature, so callers of this method see
        // JCE_ERROR, not INTERNAL_ERROR. A signature that merely does not match returns false.
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

template <typename Base>
bool AbstractEdDsaPublicKeyVask<Base>::verifyVaskSignature(std::span<const std::uint8_t> raw,
                                                           std::span<const std::uint8_t> data) const {
    try {
        if (!key_) throw InvalidKeyException("The key has not been initialised");
        return vask::verify(key_, nullptr, raw, data);
    } catch (const GeneralSecurityException&) {
        throw SshException(std::current_exception(), SshException::INTERNAL_ERROR);
    }
}

template <typename Base>
bool AbstractEdDsaPublicKeyVask<Base>::equals(const SshPublicKey& other) const {
    // Compares the dynamic types, so keys of different concrete classes are unequal before a
    // fingerprint is computed.
    if (typeid(other) != typeid(*this)) return false;
    try {
        return getFingerprint() == other.getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

template <typename Base>
std::size_t AbstractEdDsaPublicKeyVask<Base>::hashCode() const {
    try {
        return std::hash<std::string>()(getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

// The member bodies are in this source file, so each Base used elsewhere needs its instantiation
// here or linking fails.
template class AbstractEdDsaPublicKeyVask<SshEd25519PublicKey>;
template class AbstractEdDsaPublicKeyVask<SshEd448PublicKey>;

AbstractEdDsaPrivateKeyVask::AbstractEdDsaPrivateKeyVask(const EdDsaCurve& curve, VaskKey key)
    : Ssh2BaseVaskPrivateKey(std::move(key)), curve_(curve) {
    // A null key passes unchecked and can be filled later by loadPrivateKey.
    if (key_ && !vask::isType(key_, curve_.providerName))
        throw InvalidKeyException(std::string("Not an ") + curve_.providerName + " private key");
}

void AbstractEdDsaPrivateKeyVask::loadPrivateKey(std::span<const std::uint8_t> privateBytes) {
    if (privateBytes.size() < curve_.keyBytes)
        throw IndexOutOfBoundsException("Private key shorter than " + std::to_string(curve_.keyBytes) + " bytes");
    // Extra bytes are ignored: of a 64-byte Ed25519 input, the first 32 become the seed.
    key_ = vask::edPrivate(curve_.providerName, privateBytes.subspan(0, curve_.keyBytes));
}

std::vector<std::uint8_t> AbstractEdDsaPrivateKeyVask::getSeed() const {
    std::vector<std::uint8_t> seed = vask::rawPrivate(key_);
    if (seed.size() < curve_.keyBytes) throw IndexOutOfBoundsException("Private key encoding too short");
    return seed;
}

std::vector<std::uint8_t> AbstractEdDsaPrivateKeyVask::sign(std::span<const std::uint8_t> data, const std::string&) {
    try {
        return vask::sign(key_, nullptr, data);
    } catch (const GeneralSecurityException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    }
}

bool AbstractEdDsaPrivateKeyVask::equals(const SshPrivateKey& other) const {
    if (this == &other) return true;
    if (typeid(other) != typeid(*this)) return false;
    auto& o = static_cast<const AbstractEdDsaPrivateKeyVask&>(other);
    std::vector<std::uint8_t> a = getSeed(), b = o.getSeed();
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers.
    // Its running time does not depend on where the seeds differ.
    bool eq = a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(b.data(), b.size());
    return eq;
}

std::size_t AbstractEdDsaPrivateKeyVask::hashCode() const {
    // A digest of the seed rather than the seed itself, so the hash reveals nothing of it.
    std::vector<std::uint8_t> seed = getSeed();
    std::uint8_t h[32];
    unsigned int len = 0;
    EVP_Digest(seed.data(), seed.size(), h, &len, EVP_sha256(), nullptr);
    OPENSSL_cleanse(seed.data(), seed.size());
    std::size_t v = 0;
    // Packs the first eight digest bytes, most significant first. Equal seeds give equal values,
    // in line with equals.
    for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
    return v;
}

}  // namespace quorlin::common
