// The one-line OpenSSH public key text: algorithm, blank, Base64 blob, optional comment.
#pragma once

#include "common/publickey/SshKeyFiles.h"

namespace quorlin::common {

class OpenSSHPublicKeyFile : public SshPublicKeyFile {
public:
    // IOException "Failed to encode public key" when the key has no blob.
    OpenSSHPublicKeyFile(const SshPublicKey& key, const std::string& comment);
    explicit OpenSSHPublicKeyFile(std::vector<std::uint8_t> formatted) : formatted_(std::move(formatted)) {}

    static bool isFormatted(const std::vector<std::uint8_t>& formatted);

    std::string toString() const override { return std::string(formatted_.begin(), formatted_.end()); }
    std::vector<std::uint8_t> getFormattedKey() const override { return formatted_; }
    std::shared_ptr<SshPublicKey> toPublicKey() override;
    const std::optional<std::string>& getComment() const { return comment_; }

private:
    std::vector<std::uint8_t> formatted_;
    std::optional<std::string> comment_;
};

}  // namespace quorlin::common
