/*
 * Holds an EC public key bound to one named curve, converts it to and from SSH blobs, and verifies
 * ECDSA signatures. The curve is set at construction and stays put, while the provider key is
 * either passed in or filled later by init, which accepts blobs for that curve only. Encoding goes
 * through getPublicOctet, which normalises the point, and the fingerprint is taken over the
 * encoded blob. Verification unpacks r and s and rebuilds them as DER for the provider.
 */
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshKeyFingerprint.h"
#include "common/ssh/components/vask/DerSignature.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace quorlin::common {

namespace {

// Lets the constructor check the name inside its initialiser list, so curve_ is never null once
// the body runs.
const EcCurve* requireCurve(const std::string& name) {
    const EcCurve* c = ECUtils::curveForKeyName(name);
    if (!c) throw IOException("Unsupported curve name " + name);
    return c;
}

}  // namespace

Ssh2EcdsaSha2NistPublicKey::Ssh2EcdsaSha2NistPublicKey(VaskKey key, const std::string& curve)
    : curve_(requireCurve(curve)), key_(std::move(key)) {
    if (!vask::isType(key_, "EC")) throw InvalidKeyException("Not an EC public key");
}

const EcCurve& Ssh2EcdsaSha2NistPublicKey::getCurveParams(const std::string& providerCurve) {
    const EcCurve* c = ECUtils::curveForKeyName(providerCurve);
    if (!c) throw IllegalStateException("Failed to get curve parameters for " + providerCurve);
    return *c;
}

// Returns 0x04, then x, then y, each coordinate at full field width. That is 65 bytes on P-256 and
// 133 on P-521, whose 521 bits need 66 bytes per coordinate.
std::vector<std::uint8_t> Ssh2EcdsaSha2NistPublicKey::getPublicOctet() const {
    if (!key_) throw IllegalStateException("The key has not been initialised");
    std::vector<std::uint8_t> point = vask::ecPublicPoint(key_);
    // The provider may hold a compressed point; SSH wants the uncompressed form.
    if (point.size() != 2 * curve_->fieldBytes() + 1 || point[0] != 0x04) {
        VaskKey k = vask::ecPublic(curve_->opensslGroup, point);
        point = vask::ecPublicPoint(k);
    }
    // Splitting the point into coordinates and joining them again checks the form and the widths;
    // a null result from either step becomes an exception.
    auto xy = ECUtils::fromByteArray(point, curve_->fieldBits);
    if (!xy) throw IllegalStateException("Unexpected EC point encoding");
    auto out = ECUtils::toByteArray(*xy, curve_->fieldBits);
    if (!out) throw IllegalStateException("EC point does not fit its curve");
    return *out;
}

std::vector<std::uint8_t> Ssh2EcdsaSha2NistPublicKey::getEncoded() const {
    try {
        ByteArrayWriter w;
        w.writeString(curve_->sshName);
        w.writeString(curve_->curveId);
        w.writeBinaryString(getPublicOctet());
        return w.toByteArray();
    } catch (...) {
        // Also covers the uninitialised key, whose IllegalStateException from getPublicOctet is
        // replaced by this SshException without a cause.
        throw SshException("Failed to encode public key", SshException::INTERNAL_ERROR);
    }
}

std::string Ssh2EcdsaSha2NistPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void Ssh2EcdsaSha2NistPublicKey::init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) {
    // The order matters: with start capped at the blob size, the subtraction below cannot wrap,
    // and a start past the end leaves an empty range.
    if (start > blob.size()) start = blob.size();
    length = std::min(length, blob.size() - start);
    try {
        ByteArrayReader r(blob.data(), start, length);
        const std::string name = r.readString();
        // The blob names its curve twice, in the key type and again in the curve identifier, and
        // both must match the curve of this object.
        if (name != curve_->sshName) throw InvalidKeySpecException("The key " + name + " is not " + curve_->sshName);
        ECUtils::requireCurveIdentifier(*curve_, r.readString());
        std::vector<std::uint8_t> q = r.readBinaryString();
        const EcCurve& params = getCurveParams(curve_->providerCurve);
        // The point's encoding is checked against the field width before the provider is asked to
        // build a key. key_ changes only after that build succeeds, so a failure keeps the
        // previous key.
        if (!ECUtils::fromByteArray(q, params.fieldBits)) throw InvalidKeySpecException("Invalid EC point");
        key_ = vask::ecPublic(params.opensslGroup, q);
    } catch (...) {
        Log::error("Failed to decode public key blob", std::current_exception());
        throw SshException("Failed to decode public key blob", SshException::INTERNAL_ERROR);
    }
}

std::string Ssh2EcdsaSha2NistPublicKey::test() {
    return vask::testKeyAlgorithm("EC", "ECDSA", curve_->digest);
}

bool Ssh2EcdsaSha2NistPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> data) {
    try {
        ByteArrayReader r(signature);
        std::int64_t first = r.readInt();
        std::vector<std::uint8_t> blob;
        // A framed signature opens with the length of the algorithm name, 19 for
        // "ecdsa-sha2-nistp256". A bare one opens with the length of r, normally 32 or 33 on
        // P-256, and is taken whole as the r and s blob.
        if (first == static_cast<std::int64_t>(curve_->sshName.size())) {
            std::vector<std::uint8_t> name(static_cast<std::size_t>(first));
            r.readFully(name);
            if (std::string(name.begin(), name.end()) != curve_->sshName)
                throw SshException("The encoded signature is not ECDSA", SshException::INTERNAL_ERROR);
            blob = r.readBinaryString();
        } else {
            blob.assign(signature.begin(), signature.end());
        }
        ByteArrayReader b(blob);
        BigInteger rv = b.readBigInteger();
        BigInteger sv = b.readBigInteger();
        // The two's complement form keeps the sign byte, so an r whose top bit is set stays
        // positive in DER.
        std::vector<std::uint8_t> der = vask::derSequenceOf(rv.toTwosComplement(), sv.toTwosComplement());
        if (!key_) throw IllegalStateException("The key has not been initialised");
        return vask::verify(key_, curve_->digest, der, data);
    } catch (...) {
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

bool Ssh2EcdsaSha2NistPublicKey::equals(const SshPublicKey& other) const {
    if (this == &other) return true;
    auto* o = dynamic_cast<const Ssh2EcdsaSha2NistPublicKey*>(&other);
    if (!o) return false;
    // Two keys without material are equal whatever their curves, which agrees with hashCode giving
    // 31 for both.
    if (!key_ && !o->key_) return true;
    return vask::equal(key_, o->key_);
}

std::size_t Ssh2EcdsaSha2NistPublicKey::hashCode() const { return 31 + (key_ ? vask::hash(key_) : 0); }

}  // namespace quorlin::common
