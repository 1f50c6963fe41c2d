// The public-key component interface.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/components/SecureComponent.h"

namespace quorlin::common {

class SshPublicKey : public virtual SecureComponent {
public:
    // getAlgorithm(), getPriority(), getSecurityLevel() from SecureComponent.
    virtual int getBitLength() const = 0;
    // The key's SSH blob: string algorithm name, then the key fields. SshException on failure.
    virtual std::vector<std::uint8_t> getEncoded() const = 0;
    // The name written inside the blob.
    virtual std::string getEncodingAlgorithm() const = 0;
    // "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
    virtual std::string getFingerprint() const = 0;
    // The provider key (borrowed, owned by this object); may be null where a key type has none.
    virtual EVP_PKEY* getVaskPublicKey() const = 0;
    virtual std::string getSigningAlgorithm() const = 0;
    // Fills the key from `length` bytes of the blob from `start`. SshException on failure.
    virtual void init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) = 0;
    // Exercises the platform algorithms the type needs; returns the serving provider's name.
    // Raises an error when one is missing.
    virtual std::string test() = 0;
    // True when the signature (an SSH signature blob or a bare raw signature) verifies over data.
    virtual bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) = 0;

    // Each key class's own equality and hash code.
    virtual bool equals(const SshPublicKey& other) const = 0;
    virtual std::size_t hashCode() const = 0;
    bool operator==(const SshPublicKey& other) const { return equals(other); }
};

}  // namespace quorlin::common
