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

common::SshKeyPair EphemeralKeys::generateKeyPair(const std::string& keyType, std::optional<std::int32_t> bitCount) {
    if (keyType == "ED25519") {
        if (bitCount) throw common::IllegalArgumentException(std::string("Bit count is not supported for ED25519 keys"));
        return common::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    }
    const std::int32_t bits = bitCount.value_or(DEFAULT_RSA_BITS);
    if (bits < MINIMUM_RSA_BITS) throw common::IllegalArgumentException(std::string("RSA bit count must be >= 2048"));
    return common::SshKeyPairGenerator::generateKeyPair("ssh-rsa", bits);
}

EphemeralKeys::Generated EphemeralKeys::generate(const EphemeralKeyMixin& options) {
    Generated key;
    key.type = normalizeType(options.keyType, options.bitCount);
    log.debug("Step 2: generating ephemeral {} keypair", key.type);
    key.pair = generateKeyPair(key.type, options.bitCount);
    key.publicKeyLine = publicKeyLine(key.pair);
    return key;
}

std::string EphemeralKeys::publicKeyLine(const common::SshKeyPair& pair) {
    return text::trim(common::SshKeyUtils::getFormattedKey(*pair.getPublicKey(), ""));
}

}  // namespace tarvel
