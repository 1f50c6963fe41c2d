// A private key with its public key; signs data into SSH signature blobs (RFC 4253 section 6.6).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/SshPublicKey.h"

namespace quorlin::common {

// The signing-source interface of the key files.
class SignatureGenerator {
public:
    virtual ~SignatureGenerator() = default;
    virtual std::vector<std::uint8_t> sign(const SshPublicKey* key, const std::string& signingAlgorithm,
                                           std::span<const std::uint8_t> data) = 0;
};

class SshKeyPair : public SignatureGenerator {
public:
    SshKeyPair() = default;
    SshKeyPair(std::shared_ptr<SshPrivateKey> privateKey, std::shared_ptr<SshPublicKey> publicKey)
        : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}

    const std::shared_ptr<SshPrivateKey>& getPrivateKey() const { return privateKey_; }
    const std::shared_ptr<SshPublicKey>& getPublicKey() const { return publicKey_; }
    void setPrivateKey(std::shared_ptr<SshPrivateKey> key) { privateKey_ = std::move(key); }
    void setPublicKey(std::shared_ptr<SshPublicKey> key) { publicKey_ = std::move(key); }

    // string signing algorithm name, string raw signature of the pair's private key. The key
    // argument is not used.
    std::vector<std::uint8_t> sign(const SshPublicKey* key, const std::string& signingAlgorithm,
                                   std::span<const std::uint8_t> data) override;
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& signingAlgorithm) {
        return sign(nullptr, signingAlgorithm, data);
    }

    // Both keys present on both sides and equal; a pair with a missing key equals nothing.
    bool equals(const SshKeyPair& other) const;
    bool operator==(const SshKeyPair& other) const { return equals(other); }
    std::size_t hashCode() const { return privateKey_ ? privateKey_->hashCode() : 0; }

private:
    std::shared_ptr<SshPrivateKey> privateKey_;
    std::shared_ptr<SshPublicKey> publicKey_;
};

}  // namespace quorlin::common
