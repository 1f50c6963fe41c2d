/*
 * Converts DSA public keys to and from SSH blobs and checks signatures made with them. The
 * provider key in key_ comes from a constructor or from init, and the number getters throw until
 * it is set. getEncoded reads the four numbers back from that key, and the fingerprint, equality
 * and hash all rest on the encoded bytes. verifySignature rewrites the fixed-width SSH signature
 * as DER before handing it to the provider.
 */
#include "common/ssh/components/Ssh2DsaPublicKey.h"

#include <openssl/core_names.h>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshKeyFingerprint.h"
#include "common/ssh/components/vask/DerSignature.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Text.h"

namespace quorlin::common {

Ssh2DsaPublicKey::Ssh2DsaPublicKey(VaskKey key) : key_(std::move(key)) {
    if (!vask::isType(key_, "DSA")) throw InvalidKeyException("Not a DSA public key");
}

Ssh2DsaPublicKey::Ssh2DsaPublicKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                   const BigInteger& y)
    : key_(vask::dsaPublic(p, q, g, y)) {}

// Guards the number getters and verifySignature against a default-constructed object on which init
// has not yet succeeded.
void Ssh2DsaPublicKey::requireKey() const {
    if (!key_) throw IllegalStateException("The key has not been initialised");
}

int Ssh2DsaPublicKey::getBitLength() const { return getP().bitLength(); }

BigInteger Ssh2DsaPublicKey::getP() const {
    requireKey();
    return vask::getBn(key_, OSSL_PKEY_PARAM_FFC_P);
}
BigInteger Ssh2DsaPublicKey::getQ() const {
    requireKey();
    return vask::getBn(key_, OSSL_PKEY_PARAM_FFC_Q);
}
BigInteger Ssh2DsaPublicKey::getG() const {
    requireKey();
    return vask::getBn(key_, OSSL_PKEY_PARAM_FFC_G);
}
BigInteger Ssh2DsaPublicKey::getY() const {
    requireKey();
    return vask::getBn(key_, OSSL_PKEY_PARAM_PUB_KEY);
}

std::vector<std::uint8_t> Ssh2DsaPublicKey::getEncoded() const {
    try {
        ByteArrayWriter w;
        w.writeString("ssh-dss");
        // init reads the numbers back in this same order, p, q, g, y. With no key set, getP throws
        // and the caller sees the SshException below.
        w.writeBigInteger(getP());
        w.writeBigInteger(getQ());
        w.writeBigInteger(getG());
        w.writeBigInteger(getY());
        return w.toByteArray();
    } catch (...) {
        throw SshException("Failed to encoded DSA key", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::string Ssh2DsaPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void Ssh2DsaPublicKey::init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) {
    // Clamping start first keeps the unsigned subtraction on the next line from wrapping: a
    // 100-byte blob with start 120 gives start 100 and length 0.
    if (start > blob.size()) start = blob.size();
    length = std::min(length, blob.size() - start);
    try {
        ByteArrayReader r(blob.data(), start, length);
        if (r.readString() != "ssh-dss")
            throw SshException("The encoded key is not DSA", SshException::INTERNAL_ERROR);
        BigInteger p = r.readBigInteger();
        BigInteger q = r.readBigInteger();
        BigInteger g = r.readBigInteger();
        BigInteger y = r.readBigInteger();
        // Assigned last, so a blob that fails to decode leaves an earlier key in place.
        key_ = vask::dsaPublic(p, q, g, y);
    } catch (...) {
        throw SshException("Failed to obtain DSA key instance from Vask", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

std::string Ssh2DsaPublicKey::test() {
    return vask::testKeyAlgorithm("DSA", "DSA");
}

bool Ssh2DsaPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> data) {
    try {
        std::vector<std::uint8_t> raw;
        // Length alone tells the forms apart. Raw halves for a q of 160, 224 or 256 bits make 40,
        // 56 or 64 bytes; framed with the 7-letter name and two length fields the same signatures
        // take 55, 71 or 79, so the two sets do not overlap.
        if (signature.size() == 40 || signature.size() == 56 || signature.size() == 64) {
            raw.assign(signature.begin(), signature.end());
        } else {
            ByteArrayReader r(signature);
            if (r.readString("UTF-8") != "ssh-dss")
                throw SshException("The encoded signature is not DSA", SshException::INTERNAL_ERROR);
            raw = r.readBinaryString();
        }
        std::size_t numSize = raw.size() / 2;
        std::span<const std::uint8_t> all(raw);
        // DER integers are signed and as short as possible, while the halves are unsigned and
        // padded to a fixed width. A half starting 00 7F has to lose its zero, and one starting 80
        // needs a 00 in front or it would read as negative.
        std::vector<std::uint8_t> rBytes = vask::minimalInteger(all.subspan(0, numSize));
        std::vector<std::uint8_t> sBytes = vask::minimalInteger(all.subspan(numSize));
        std::vector<std::uint8_t> der = vask::derSequenceOf(rBytes, sBytes);
        if (Log::isDebugEnabled()) {
            Log::debug("Encoded Signature: " + text::toHex(der));
            Log::debug("R: " + text::toHex(rBytes) + " len=" + std::to_string(rBytes.size()) +
                       " numSize=" + std::to_string(numSize));
            Log::debug("S: " + text::toHex(sBytes) + " len=" + std::to_string(sBytes.size()) +
                       " numSize=" + std::to_string(numSize));
        }
        requireKey();
        return vask::verify(key_, "SHA1", der, data);
    } catch (...) {
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

// Compares fingerprints, so two separately built keys with the same numbers are equal. A key
// without material makes getEncoded throw SshException, which counts as unequal.
bool Ssh2DsaPublicKey::equals(const SshPublicKey& other) const {
    if (!dynamic_cast<const Ssh2DsaPublicKey*>(&other)) return false;
    try {
        return getFingerprint() == other.getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

// Uses the same fingerprint as equals, so equal keys share a hash; a key that cannot be encoded
// hashes to 0.
std::size_t Ssh2DsaPublicKey::hashCode() const {
    try {
        return std::hash<std::string>()(getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

}  // namespace quorlin::common
