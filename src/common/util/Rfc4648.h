// Strict RFC 4648 Base64 (section 4) and Base64url (section 5), for JSON and token values.
// Decoding accepts input with or without "=" padding and refuses anything else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::common::rfc4648 {

std::string encodeBase64(std::span<const std::uint8_t> data, bool pad = true);
std::string encodeBase64Url(std::span<const std::uint8_t> data, bool pad = false);
// Raises IllegalArgumentException("Illegal base64 character" / "Illegal base64 length") on bad input.
std::vector<std::uint8_t> decodeBase64(std::string_view text);
std::vector<std::uint8_t> decodeBase64Url(std::string_view text);

}  // namespace quorlin::common::rfc4648
