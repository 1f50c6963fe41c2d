// Sealing of the tokens and keys that the device store writes to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/util/SecretBytes.h"

namespace quorlin::lib {

class DeviceStoreEncryption {
public:
    virtual ~DeviceStoreEncryption() = default;
    virtual std::string encrypt(const std::string& server, const std::string& plaintext) = 0;
    virtual std::string decrypt(const std::string& server, const std::string& payload) = 0;
};

// AES-256-GCM under a key derived for each server: SHA-256(secret || ":" || server). The sealed
// text is "v1:" Base64(12-byte IV) ":" Base64(ciphertext and 16-byte tag).
class AesGcmDeviceStoreEncryption : public DeviceStoreEncryption {
public:
    class SecretSupplier {
    public:
        virtual ~SecretSupplier() = default;
        virtual std::vector<std::uint8_t> secret(const std::string& server) = 0;
    };
    // Fills the span with cryptographically secure random bytes.
    using RandomSource = std::function<void(std::span<std::uint8_t>)>;

    AesGcmDeviceStoreEncryption(std::shared_ptr<SecretSupplier> secretSupplier, RandomSource random);

    std::string encrypt(const std::string& server, const std::string& plaintext) override;
    std::string decrypt(const std::string& server, const std::string& payload) override;

    // The 32-byte AES key for one server (asks the supplier every time).
    common::SecretBytes buildKey(const std::string& server);

private:
    std::shared_ptr<SecretSupplier> secretSupplier_;
    RandomSource random_;
};

}  // namespace quorlin::lib
