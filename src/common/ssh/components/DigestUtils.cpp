/*
 * Hashes a byte sequence in one call, using a new digest instance each time.
 */
#include "common/ssh/components/DigestUtils.h"

#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/util/Text.h"

namespace quorlin::common {

std::vector<std::uint8_t> DigestUtils::digest(const std::string& name, std::span<const std::uint8_t> data) {
    std::unique_ptr<Digest> d;
    try {
        d = ComponentManager::getInstance().getDigest(name);
    } catch (const SshException&) {
        // Only the lookup is translated; errors raised while hashing pass through unchanged.
        throw IllegalArgumentException(text::format("%s is not a supported digest", name.c_str()));
    }
    d->putBytes(data);
    return d->doFinal();
}

}  // namespace quorlin::common
