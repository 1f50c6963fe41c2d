/*
 * Converts bytes to Base64 text and back in groups of three bytes and four characters. Encoding
 * walks whole groups and pads the rest; decoding classifies each character through a shared table,
 * collects four that are not whitespace and hands them to decode4to3. A character outside the
 * alphabet ends decoding with nullopt and a line on stderr, so callers must test the result.
 */
#include "common/util/Base64.h"

#include <array>
#include <cstdio>

namespace quorlin::common {
namespace {
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kWhite = -5;
constexpr std::int8_t kPad = -1;
constexpr std::int8_t kBad = -9;
constexpr std::uint8_t kPadChar = '=';

// Maps a character code to its 6-bit value or to a negative marker. Code 127 has no entry, so
// users of the table check for it before indexing.
const std::array<std::int8_t, 127>& table() {
    static const std::array<std::int8_t, 127> t = [] {
        std::array<std::int8_t, 127> d{};
        // Everything starts as bad; the alphabet, whitespace (tab, line feed, carriage return,
        // space) and '=' then overwrite their entries.
        d.fill(kBad);
        for (int i = 0; i < 64; ++i) d[static_cast<std::size_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
        d[9] = d[10] = d[13] = d[32] = kWhite;
        d['='] = kPad;
        return d;
    }();
    return t;
}
}  // namespace

void Base64::encode3to4(const std::uint8_t* src, std::size_t srcOff, std::size_t numBytes, char* dest,
                        std::size_t destOff) {
    // Missing bytes count as zero and are not read, so a short tail stays inside the source. The
    // two bytes 4D 61 give v = 0x4D6100, indices 19, 22 and 4, and the text "TWE=".
    std::uint32_t v = (numBytes > 0 ? std::uint32_t(src[srcOff]) << 16 : 0) |
                      (numBytes > 1 ? std::uint32_t(src[srcOff + 1]) << 8 : 0) |
                      (numBytes > 2 ? std::uint32_t(src[srcOff + 2]) : 0);
    dest[destOff] = kAlphabet[v >> 18];
    dest[destOff + 1] = kAlphabet[(v >> 12) & 63];
    dest[destOff + 2] = numBytes > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    dest[destOff + 3] = numBytes > 2 ? kAlphabet[v & 63] : '=';
}

std::string Base64::encodeBytes(std::span<const std::uint8_t> data, bool noLineBreaks) {
    return encodeBytes(data.data(), 0, data.size(), noLineBreaks);
}

std::string Base64::encodeBytes(const std::uint8_t* data, std::size_t off, std::size_t len, bool noLineBreaks) {
    std::size_t len43 = len * 4 / 3;
    std::string out;
    out.reserve(len43 + (len % 3 ? 4 : 0) + (noLineBreaks ? 0 : len43 / 64));
    char group[4];
    std::size_t lineLength = 0;
    std::size_t d = 0;
    for (; d + 3 <= len; d += 3) {
        encode3to4(data, off + d, 3, group, 0);
        out.append(group, 4);
        lineLength += 4;
        // 64 characters hold 48 bytes. The break follows a full line at once, so 48 bytes of input
        // end in a newline, while a padded tail gets none.
        if (!noLineBreaks && lineLength == 64) {
            out += '\n';
            lineLength = 0;
        }
    }
    if (d < len) {
        encode3to4(data, off + d, len - d, group, 0);
        out.append(group, 4);
    }
    return out;
}

std::size_t Base64::decode4to3(const std::uint8_t* s, std::uint8_t* dest, std::size_t destOff) {
    const auto& t = table();
    auto v = [&](std::uint8_t c) -> std::uint32_t {
        std::int8_t x = c < 127 ? t[c] : kBad;
        // Negative markers become 0, since their sign bits would otherwise spread over the whole
        // word when shifted.
        return x >= 0 ? static_cast<std::uint32_t>(x) : 0;
    };
    // The third character is tested first because "TQ==" has padding in both places and holds one
    // byte. "TWE=" fails this test, passes the next and gives the two bytes 4D 61.
    if (s[2] == kPadChar) {
        std::uint32_t n = (v(s[0]) << 18) | (v(s[1]) << 12);
        dest[destOff] = static_cast<std::uint8_t>(n >> 16);
        return 1;
    }
    if (s[3] == kPadChar) {
        std::uint32_t n = (v(s[0]) << 18) | (v(s[1]) << 12) | (v(s[2]) << 6);
        dest[destOff] = static_cast<std::uint8_t>(n >> 16);
        dest[destOff + 1] = static_cast<std::uint8_t>(n >> 8);
        return 2;
    }
    std::uint32_t n = (v(s[0]) << 18) | (v(s[1]) << 12) | (v(s[2]) << 6) | v(s[3]);
    dest[destOff] = static_cast<std::uint8_t>(n >> 16);
    dest[destOff + 1] = static_cast<std::uint8_t>(n >> 8);
    dest[destOff + 2] = static_cast<std::uint8_t>(n);
    return 3;
}

std::optional<std::vector<std::uint8_t>> Base64::decode(const std::string& text) {
    return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::span<const std::uint8_t> data) {
    const auto& t = table();
    // Four characters give at most three bytes, so this size covers every write decode4to3 makes
    // through the raw pointer.
    std::vector<std::uint8_t> out(data.size() * 3 / 4 + 3);
    std::size_t outPos = 0;
    std::uint8_t group[4];
    std::size_t g = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::uint8_t code = data[i] & 0x7f;
        std::int8_t kind = code < 127 ? t[code] : kBad;
        if (kind == kBad) {
            std::fprintf(stderr, "Bad Base64 input character at %zu: %d(decimal)\n", i,
                         static_cast<int>(static_cast<std::int8_t>(data[i])));
            return std::nullopt;
        }
        // Whitespace does not enter the group, so line breaks may fall anywhere, even inside a
        // group of four.
        if (kind == kWhite) continue;
        group[g++] = code;
        if (g == 4) {
            outPos += decode4to3(group, out.data(), outPos);
            g = 0;
            // A group ending in '=' closes the data; whatever follows is not examined.
            if (code == kPadChar) break;
        }
    }
    // Cuts the estimate down to the bytes written. Empty or all-whitespace input gives an empty
    // vector, which is distinct from nullopt.
    out.resize(outPos);
    return out;
}

}  // namespace quorlin::common
