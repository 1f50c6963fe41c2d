// The key file interfaces: a private or public key file in one of the supported formats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ssh/components/SshKeyPair.h"

namespace quorlin::common {

class SshPrivateKeyFile {
public:
    virtual ~SshPrivateKeyFile() = default;
    // The file's text as bytes.
    virtual std::vector<std::uint8_t> getFormattedKey() const = 0;
    // InvalidPassphraseException when the passphrase (or its absence) does not open the key.
    virtual SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) = 0;
};

class SshPublicKeyFile {
public:
    virtual ~SshPublicKeyFile() = default;
    virtual std::string toString() const = 0;
    virtual std::vector<std::uint8_t> getFormattedKey() const = 0;
    virtual std::shared_ptr<SshPublicKey> toPublicKey() = 0;
};

}  // namespace quorlin::common
