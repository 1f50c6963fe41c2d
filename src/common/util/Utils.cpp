/*
 * Holds stateless helpers for splitting and joining text, dumping and reading hexadecimal, and
 * trimming number bytes. The long bytesToHex formats its dump itself, in full lines and then a
 * shorter last one; the short form and hexToBytes hand the digits to the text helpers. Absent text
 * is passed as an empty optional and is tested before it is read.
 */
#include "common/util/Utils.h"

#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}

std::string Utils::before(std::string_view text, char separator) {
    auto i = text.find(separator);
    return std::string(i == std::string_view::npos ? text : text.substr(0, i));
}

std::string Utils::after(std::string_view text, char separator) {
    // Only the first separator splits: "a:b:c" gives "a" from before and "b:c" from here.
    auto i = text.find(separator);
    return std::string(i == std::string_view::npos ? text : text.substr(i + 1));
}

std::string Utils::bytesToHex(std::span<const std::uint8_t> data, std::size_t offset, std::size_t length,
                              std::size_t bytesPerLine, bool spaced, bool withText) {
    // Comparing length with what is left after offset avoids the sum offset + length, which could
    // wrap around; the first test keeps the subtraction from going below zero.
    if (offset > data.size() || length > data.size() - offset) {
        throw IndexOutOfBoundsException("Range [" + std::to_string(offset) + ", " + std::to_string(offset) + " + " +
                                        std::to_string(length) + ") out of bounds for length " +
                                        std::to_string(data.size()));
    }
    // Must come before the next line: a zero length would leave bytesPerLine at 0 and the division
    // below would fail.
    if (length == 0) return std::string();
    if (bytesPerLine == 0) bytesPerLine = length;
    std::string out;
    std::string column;
    // Writes one byte to the dump and, if wanted, its character to the text column, which collects
    // until the line ends: 0x41 adds "41" and "A".
    auto emit = [&](std::uint8_t b) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0f];
        if (spaced) out += ' ';
        if (withText) column += (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
    };
    const std::size_t fullLines = length / bytesPerLine;
    std::size_t pos = offset;
    for (std::size_t line = 0; line < fullLines; ++line) {
        for (std::size_t i = 0; i < bytesPerLine; ++i) emit(data[pos++]);
        if (withText) {
            out += " [ " + column + " ]";
            column.clear();
        }
        // Every full line of a multi-line dump ends with a newline, even the last: 32 bytes at 16
        // per line end in one, 20 bytes do not.
        if (length > bytesPerLine) out += '\n';
    }
    const std::size_t rest = length % bytesPerLine;
    if (rest > 0) {
        for (std::size_t i = 0; i < rest; ++i) emit(data[pos++]);
        if (withText) {
            // Fills the missing places so that the text column lines up with the lines above: 4
            // bytes of 16 when spaced get 12 times three blanks.
            for (std::size_t i = rest; i < bytesPerLine; ++i) {
                out += spaced ? "   " : "  ";
                column += ' ';
            }
            out += " [ " + column + " ]";
        }
    }
    return out;
}

std::string Utils::bytesToHex(std::span<const std::uint8_t> data) { return text::toHex(data.data(), data.size()); }

std::vector<std::uint8_t> Utils::hexToBytes(std::string_view textValue) {
    if (textValue.size() % 2 != 0) throw IllegalArgumentException("Hex string must have an even length");
    return text::fromHex(textValue);
}

std::string Utils::csv(const std::vector<std::string>& items) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        // Empty items after the first text still get their comma: "", "a", "", "b" gives "a,,b".
        if (!first && !out.empty()) out += ',';
        out += item;
        first = false;
    }
    return out;
}

bool Utils::isBlank(std::optional<std::string_view> textValue) {
    return !textValue || text::trim(*textValue).empty();
}

std::string Utils::defaultString(std::optional<std::string_view> textValue, std::string_view fallback) {
    // Only empty text counts as missing here; text made of blanks is returned as it is, though
    // isBlank is true for it.
    return std::string(!textValue || textValue->empty() ? fallback : *textValue);
}

std::vector<std::uint8_t> Utils::stripLeadingZeros(std::span<const std::uint8_t> data) {
    std::size_t i = 0;
    while (i < data.size() && data[i] == 0) ++i;
    if (i == data.size()) {
        // Nothing but zeros (or nothing at all): the value zero.
        return data.empty() ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>{0};
    }
    // 00 00 80 steps back to give 00 80, while 00 7F gives 7F. A zero is kept but not added, so a
    // lone 80 stays 80.
    if (i > 0 && (data[i] & 0x80) != 0) --i;
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(i), data.end());
}

std::string Utils::generateThreadDump(const std::vector<std::string>& threadNames) { return std::string(); }

}  // namespace quorlin::common
