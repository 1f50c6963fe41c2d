/*
 * Compares, slices and joins byte spans; copy and cat return new vectors that share no memory with
 * their inputs.
 */
#include "common/util/Arrays.h"

#include <openssl/crypto.h>

#include <string>

#include "common/util/Exceptions.h"

namespace quorlin::common {

bool Arrays::areEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // A length mismatch returns at once, so only the contents are shielded from timing, not the
    // length.
    if (a.size() != b.size()) return false;
    // Empty spans may carry null pointers; they are settled before CRYPTO_memcmp sees them.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::uint8_t> Arrays::copy(std::span<const std::uint8_t> source, std::size_t offset, std::size_t length) {
    // Subtracting after the offset check cannot underflow. For 8 bytes and offset 6, length 2
    // passes and 3 throws.
    if (offset > source.size() || length > source.size() - offset) {
        throw IndexOutOfBoundsException("Range [" + std::to_string(offset) + ", " + std::to_string(offset) + " + " +
                                        std::to_string(length) + ") out of bounds for length " +
                                        std::to_string(source.size()));
    }
    auto first = source.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
}

std::vector<std::uint8_t> Arrays::cat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    std::vector<std::uint8_t> out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace quorlin::common
