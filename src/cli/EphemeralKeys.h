// The key pair that issue and agent make for one run: its type from --type and --bits, the pair
// itself, and its public key as one OpenSSH line for the certificate request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/Command.h"
#include "common/ssh/components/SshKeyPair.h"

namespace tarvel {

class EphemeralKeys {
public:
    EphemeralKeys() = delete;

    struct Generated {
        std::string type;  // "ED25519" or "RSA", also the certificate type asked for
        quorlin::common::SshKeyPair pair;
        std::string publicKeyLine;
    };

    static constexpr std::int32_t DEFAULT_RSA_BITS = 3072;
    static constexpr std::int32_t MINIMUM_RSA_BITS = 2048;
    // As ssh-keygen: a larger key takes minutes to make and no server needs it.
    static constexpr std::int32_t MAXIMUM_RSA_BITS = 16384;

    // "ED25519" or "RSA": a blank type is RSA when a bit count is given, else ED25519; otherwise
    // the trimmed type in capitals. IllegalArgumentException "Key type must be ED25519 or RSA".
    static std::string normalizeType(const std::optional<std::string>& keyType, std::optional<std::int32_t> bitCount);
    // A new pair of a normalised type. IllegalArgumentException "Bit count is not supported for
    // ED25519 keys", "RSA bit count must be >= 2048" and "RSA bit count must be <= 16384".
    static quorlin::common::SshKeyPair generateKeyPair(const std::string& keyType, std::optional<std::int32_t> bitCount);
    // The type of the options once the bit count suits it (the errors of generateKeyPair),
    // without making a key: the commands check this before they contact anything.
    static std::string checkOptions(const EphemeralKeyMixin& options);
    // The type of the options, a new pair of it and its public key line.
    static Generated generate(const EphemeralKeyMixin& options);
    // "<algorithm> <Base64 blob>", without comment or line end.
    static std::string publicKeyLine(const quorlin::common::SshKeyPair& pair);
};

}  // namespace tarvel
