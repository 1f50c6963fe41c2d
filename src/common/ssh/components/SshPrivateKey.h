// The private-key interface.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorlin::common {

class SshPrivateKey {
public:
    virtual ~SshPrivateKey() = default;
    // The key's SSH name.
    virtual std::string getAlgorithm() const = 0;
    // The provider key (borrowed, owned by this object).
    virtual EVP_PKEY* getVaskPrivateKey() const = 0;
    // The raw signature of data for the signing algorithm name (types with one signature form
    // ignore the name). Raises errors on failure.
    virtual std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& signingAlgorithm) = 0;

    virtual bool equals(const SshPrivateKey& other) const = 0;
    virtual std::size_t hashCode() const = 0;
    bool operator==(const SshPrivateKey& other) const { return equals(other); }
};

}  // namespace quorlin::common
