// UTF-8 checks and conversions for wire text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorlin::common::utf8 {

bool isValid(std::string_view s);
// Length (1 to 4) of the well-formed sequence at p, of the n bytes available, or 0 when malformed.
std::size_t sequenceLength(const std::uint8_t* p, std::size_t n);
// Decodes bytes as UTF-8; malformed sequences become U+FFFD. Never fails.
std::string decodeLenient(std::span<const std::uint8_t> bytes);
// Text to be sent: well-formed sequences pass, anything that cannot be encoded becomes "?".
std::string encodeLenient(std::string_view s);
// ISO-8859-1 bytes to UTF-8 text, and back ("?" for characters beyond U+00FF).
std::string fromLatin1(std::span<const std::uint8_t> bytes);
std::string toLatin1(std::string_view utf8);

}  // namespace quorlin::common::utf8
