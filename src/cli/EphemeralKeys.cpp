/*
 * Settles type and size of a key pair from the command's options and makes the pair. Checking and
 * generating go through the same two steps, normalizeType and then checkedSize, so options that
 * pass checkOptions are not refused by those rules later. Only generation creates a key; it
 * repeats the checks and does not depend on an earlier checkOptions call.
 */
#include "cli/EphemeralKeys.h"

#include "common/publickey/SshKeyUtils.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace tarvel {
namespace common = quorlin::common;
namespace text = quorlin::common::text;

namespace {
const DiagnosticLogger log("tarvel.EphemeralKeys");
}

std::string EphemeralKeys::normalizeType(const std::optional<std::string>& keyType, std::optional<std::int32_t> bitCount) {
    if (!keyType || text::isBlank(*keyType)) return bitCount ? "RSA" : "ED25519";
    std::string type = text::toUpperAscii(text::trim(*keyType));
    if (type == "ED25519" || type == "RSA") return type;
    throw common::IllegalArgumentException(std::string("Key type must be ED25519 or RSA"));
}

namespace {
// The RSA size for the bit count, or the Ed25519 marker 0; the errors of generateKeyPair.
std::int32_t checkedSize(const std::string& keyType, std::optional<std::int32_t> bitCount) {
    // 0 cannot be mistaken for an RSA size, since accepted sizes start at 2048.
    if (keyType == "ED25519") {
        if (bitCount) throw common::IllegalArgumentException(std::string("Bit count is not supported for ED25519 keys"));
        return 0;
    }
    // Both limits are inclusive: 2048 and 16384 pass, 2047 and 16385 are refused.
    const std::int32_t bits = bitCount.value_or(EphemeralKeys::DEFAULT_RSA_BITS);
    if (bits < EphemeralKeys::MINIMUM_RSA_BITS)
        throw common::IllegalArgumentException(std::string("RSA bit count must be >= 2048"));
    if (bits > EphemeralKeys::MAXIMUM_RSA_BITS)
        throw common::IllegalArgumentException(std::string("RSA bit count must be <= 16384"));
    return bits;
}
}  // namespace

// Expects a type from normalizeType. The comparison is exact, so a lower-case "ed25519" would be
// handled as RSA.
common::SshKeyPair EphemeralKeys::generateKeyPair(const std::string& keyType, std::optional<std::int32_t> bitCount) {
    const std::int32_t bits = checkedSize(keyType, bitCount);
    if (bits == 0) return common::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    return common::SshKeyPairGenerator::generateKeyPair("ssh-rsa", bits);
}

std::string EphemeralKeys::checkOptions(const EphemeralKeyMixin& options) {
    std::string type = normalizeType(options.keyType, options.bitCount);
    // Called for its exceptions alone; the size is worked out again when the key is made.
    checkedSize(type, options.bitCount);
    return type;
}

EphemeralKeys::Generated EphemeralKeys::generate(const EphemeralKeyMixin& options) {
    Generated key;
    key.type = normalizeType(options.keyType, options.bitCount);
    log.debug("Step 2: generating ephemeral {} keypair", key.type);
    key.pair = generateKeyPair(key.type, options.bitCount);
    // Derived from the pair just made, so it has to follow that assignment.
    key.publicKeyLine = publicKeyLine(key.pair);
    return key;
}

std::string EphemeralKeys::publicKeyLine(const common::SshKeyPair& pair) {
    return text::trim(common::SshKeyUtils::getFormattedKey(*pair.getPublicKey(), ""));
}

}  // namespace tarvel
