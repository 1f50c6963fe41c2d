// The random-source interface through which the transport and key exchanges draw random bytes.
#pragma once

#include <cstdint>
#include <span>

namespace quorlin::common {

class SshSecureRandomGenerator {
public:
    virtual ~SshSecureRandomGenerator() = default;
    // Fills the whole array.
    virtual void nextBytes(std::span<std::uint8_t> bytes) = 0;
    virtual std::int32_t nextInt() = 0;
};

}  // namespace quorlin::common
