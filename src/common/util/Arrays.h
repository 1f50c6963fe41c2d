// Byte-array comparison, slicing and joining for the algorithm components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlin::common {

class Arrays {
public:
    // True when both have the same length and the same bytes. Arrays of equal length are compared
    // in constant time, since the callers compare authentication tags with it.
    static bool areEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
    // length bytes of source from offset; IndexOutOfBoundsException when the range leaves source.
    static std::vector<std::uint8_t> copy(std::span<const std::uint8_t> source, std::size_t offset, std::size_t length);
    // a followed by b.
    static std::vector<std::uint8_t> cat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
};

}  // namespace quorlin::common
