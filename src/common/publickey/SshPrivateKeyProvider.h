// The service interface of pluggable private key formats, asked in turn by the private key file
// recognition after the built-in formats.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/publickey/SshKeyFiles.h"

namespace quorlin::common {

class SshPrivateKeyProvider {
public:
    virtual ~SshPrivateKeyProvider() = default;
    virtual bool isFormatted(std::span<const std::uint8_t> formattedKey) const = 0;
    virtual std::unique_ptr<SshPrivateKeyFile> create(std::span<const std::uint8_t> formattedKey) const = 0;

    // The registered providers, in lookup order (a fixed list: the PuTTY provider).
    static std::vector<std::unique_ptr<SshPrivateKeyProvider>> providers();
};

}  // namespace quorlin::common
