// The RFC 4716 public key file: an SSH public-key blob in the "SSH2 PUBLIC KEY" armour.
#pragma once

#include "common/publickey/Base64EncodedFileFormat.h"
#include "common/publickey/SshKeyFiles.h"

namespace quorlin::common {

class SECSHPublicKeyFile : public Base64EncodedFileFormat, public SshPublicKeyFile {
public:
    static constexpr const char* BEGIN = "---- BEGIN SSH2 PUBLIC KEY ----";
    static constexpr const char* END = "---- END SSH2 PUBLIC KEY ----";

    // Parses the armour and checks once that the blob decodes to a registered key type; the
    // errors of either end the construction.
    explicit SECSHPublicKeyFile(std::span<const std::uint8_t> formattedKey);

    // The text, or "Invalid encoding!" when it cannot be rendered.
    std::string toString() const override;
    std::vector<std::uint8_t> getFormattedKey() const override { return formatKey(keyBlob_); }
    // A new key object on every call.
    std::shared_ptr<SshPublicKey> toPublicKey() override;

    const std::vector<std::uint8_t>& getKeyBlob() const { return keyBlob_; }

private:
    std::vector<std::uint8_t> keyBlob_;
};

}  // namespace quorlin::common
