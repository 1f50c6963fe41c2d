/*
 * Turns raw private-key signatures into SSH signature blobs and compares pairs by delegating to
 * the equals() of both halves.
 */
#include "common/ssh/components/SshKeyPair.h"

#include <openssl/crypto.h>

#include "common/util/ByteArrayWriter.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

std::vector<std::uint8_t> SshKeyPair::sign(const SshPublicKey*, const std::string& signingAlgorithm,
                                           std::span<const std::uint8_t> data) {
    if (!privateKey_) throw IllegalStateException("The key pair has no private key");
    std::vector<std::uint8_t> raw = privateKey_->sign(data, signingAlgorithm);
    ByteArrayWriter w;
    // The name goes first so that a verifier can pick the hash before it reads the raw signature.
    w.writeString(signingAlgorithm);
    w.writeBinaryString(raw);
    return w.toByteArray();
}

bool SshKeyPair::equals(const SshKeyPair& other) const {
    if (typeid(other) != typeid(*this)) return false;
    // Checked before the dereferences below; even two empty pairs are unequal.
    if (!privateKey_ || !publicKey_ || !other.privateKey_ || !other.publicKey_) return false;
    return other.privateKey_->equals(*privateKey_) && other.publicKey_->equals(*publicKey_);
}

}  // namespace quorlin::common
