// The SSH library's Base64: standard alphabet with "=" padding, optional 64-character lines
// (a line feed also after a final full line), and a lenient decoder that skips whitespace, stops
// at padding and answers no result for a bad character (reporting it on standard error).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlin::common {

class Base64 {
public:
    static std::string encodeBytes(std::span<const std::uint8_t> data, bool noLineBreaks);
    static std::string encodeBytes(const std::uint8_t* data, std::size_t off, std::size_t len, bool noLineBreaks);
    static std::optional<std::vector<std::uint8_t>> decode(const std::string& text);
    static std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> data);
    static void encode3to4(const std::uint8_t* src, std::size_t srcOff, std::size_t numBytes, char* dest,
                           std::size_t destOff);
    static std::size_t decode4to3(const std::uint8_t* fourChars, std::uint8_t* dest, std::size_t destOff);
};

}  // namespace quorlin::common
