// Recognises PuTTY key files for the private key file recognition and makes their readers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/publickey/SshPrivateKeyProvider.h"

namespace quorlin::common {

class PuTTYPrivateKeyProvider : public SshPrivateKeyProvider {
public:
    // True when the first line begins with "PuTTY-User-Key-File-3:" or "PuTTY-User-Key-File-2:",
    // or is exactly "PuTTY-User-Key-File-1:".
    bool isFormatted(std::span<const std::uint8_t> formattedKey) const override;
    // IOException "Key is not formatted in the PuTTY key format!" unless isFormatted.
    std::unique_ptr<SshPrivateKeyFile> create(std::span<const std::uint8_t> formattedKey) const override;
};

}  // namespace quorlin::common
