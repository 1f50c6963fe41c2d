// The process-wide cryptographically secure random source (OpenSSL's DRBG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlin::common {

class SecureRandom {
public:
    static void nextBytes(std::span<std::uint8_t> out);
    static std::vector<std::uint8_t> bytes(std::size_t n);
    static std::uint32_t nextInt();
    // Uniform in [0, bound); bound must be positive.
    static std::uint32_t nextInt(std::uint32_t bound);
};

}  // namespace quorlin::common
