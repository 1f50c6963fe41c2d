// Byte helpers of the tests: text and hexadecimal to bytes, and views to vectors for comparing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/util/Text.h"

namespace quorlin::test {

// The bytes of a text, copied.
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Hexadecimal (either case) to bytes.
inline std::vector<std::uint8_t> hex(std::string_view h) { return common::text::fromHex(h); }
// A copy of a view, for EXPECT_EQ against a vector.
inline std::vector<std::uint8_t> toVector(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace quorlin::test
