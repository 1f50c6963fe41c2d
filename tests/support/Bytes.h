// Byte helpers of the tests: text and hexadecimal to bytes, and views to vectors for comparing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/util/ByteArrayWriter.h"
#include "common/util/Text.h"

namespace quorlin::test {

// The bytes of a text, copied.
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Hexadecimal (either case) to bytes.
inline std::vector<std::uint8_t> hex(std::string_view h) { return common::text::fromHex(h); }
// A copy of a view, for EXPECT_EQ against a vector.
inline std::vector<std::uint8_t> toVector(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
// A message payload: the message number, then what `fill` writes.
inline std::vector<std::uint8_t> payloadOf(int messageId,
                                           const std::function<void(common::ByteArrayWriter&)>& fill = {}) {
    common::ByteArrayWriter w;
    w.write(messageId);
    if (fill) fill(w);
    return w.toByteArray();
}

}  // namespace quorlin::test
