/*
 * Signs data with an EC private key and repacks the provider's DER signature as the two
 * length-prefixed integers SSH expects. The curve chosen in the constructor fixes both the digest
 * and the algorithm name.
 */
#include "common/ssh/components/Ssh2EcdsaSha2NistPrivateKey.h"

#include "common/ssh/components/vask/DerSignature.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

Ssh2EcdsaSha2NistPrivateKey::Ssh2EcdsaSha2NistPrivateKey(VaskKey key, const std::string& curve)
    : Ssh2BaseVaskPrivateKey(std::move(key)), curve_(ECUtils::curveForKeyName(curve)) {
    // sign and getAlgorithm dereference curve_ without a check, so an unknown curve has to be
    // refused here.
    if (!curve_) throw IOException("Unsupported curve name " + curve);
    if (!vask::isType(key_, "EC")) throw InvalidKeyException("Not an EC private key");
}

// The algorithm argument is ignored because the curve decides the digest. The result holds only r
// and s, without an algorithm name in front.
std::vector<std::uint8_t> Ssh2EcdsaSha2NistPrivateKey::sign(std::span<const std::uint8_t> data, const std::string&) {
    try {
        std::vector<std::uint8_t> der = vask::sign(key_, curve_->digest, data);
        std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> rs;
        try {
            rs = vask::derIntegers(der);
        } catch (const Throwable& e) {
            throw IOException("DER decode failed: " + e.getMessage().value_or("null"));
        }
        ByteArrayWriter w;
        // A DER INTEGER and an SSH mpint both hold big-endian two's complement bytes, so a length
        // prefix is all that is added. On P-256, an r with its top bit set takes 33 bytes, the
        // first being 00.
        w.writeBinaryString(rs.first);
        w.writeBinaryString(rs.second);
        return w.toByteArray();
    } catch (const Throwable& e) {
        throw IOException("Error in " + curve_->sshName + " sign: " + e.getMessage().value_or("null"));
    }
}

bool Ssh2EcdsaSha2NistPrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) return true;
    auto* o = dynamic_cast<const Ssh2EcdsaSha2NistPrivateKey*>(&other);
    // The typeid test keeps a subclass instance from equalling a plain one, which the cast alone
    // would allow in one direction.
    return o && typeid(*o) == typeid(*this) && vask::equal(key_, o->key_);
}

std::size_t Ssh2EcdsaSha2NistPrivateKey::hashCode() const { return vask::hash(key_); }

}  // namespace quorlin::common
