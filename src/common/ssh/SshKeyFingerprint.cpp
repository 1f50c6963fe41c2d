/*
 * Renders a public key's SSH blob as fingerprint text by hashing it with a registry digest; the
 * key overload delegates to the key object.
 */
#include "common/ssh/SshKeyFingerprint.h"

#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/Base64.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

std::string SshKeyFingerprint::getFingerprint(std::span<const std::uint8_t> blob, const std::string& digest) {
    std::unique_ptr<Digest> d = ComponentManager::getInstance().supportedDigests().getInstance(digest);
    d->putBytes(blob);
    std::vector<std::uint8_t> hash = d->doFinal();
    // A 32-byte hash encodes to 44 Base64 characters, the last one '=', so 43 remain after the
    // loop.
    std::string text = "SHA256:" + Base64::encodeBytes(hash, true);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string SshKeyFingerprint::getFingerprint(const SshPublicKey& key) {
    try {
        return key.getFingerprint();
    } catch (const SshException& e) {
        // The original error travels along as the cause.
        throw IllegalStateException(e.getMessage(), std::current_exception());
    }
}

}  // namespace quorlin::common
