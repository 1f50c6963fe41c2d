// Key fingerprints in the form OpenSSH prints: "SHA256:" and the unpadded Base64 of the SHA-256
// digest of the key's SSH blob.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorlin::common {

class SshPublicKey;

class SshKeyFingerprint {
public:
    static constexpr const char* SHA256_FINGERPRINT = "SHA256";

    // The fingerprint of an encoded public key; the digest name is "SHA256".
    static std::string getFingerprint(std::span<const std::uint8_t> blob, const std::string& digest = "SHA256");
    // The key's own fingerprint; an SshException of the key becomes an IllegalStateException.
    static std::string getFingerprint(const SshPublicKey& key);
};

}  // namespace quorlin::common
