/*
 * Converts between bytes and base64 text in the standard and URL alphabets. The four public
 * functions only pick the alphabet for one shared encoder and one shared decoder. The decoder
 * accepts text with or without padding but insists on the chosen alphabet and on zero leftover
 * bits.
 */
#include "common/util/Rfc4648.h"

#include "common/util/Exceptions.h"

namespace quorlin::common::rfc4648 {
namespace {
constexpr const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> d, const char* alpha, bool pad) {
    std::string out;
    out.reserve((d.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= d.size(); i += 3) {
        // Three bytes form 24 bits, read out as four 6-bit indexes: "Man" gives 19, 22, 5, 46,
        // which is "TWFu".
        std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8) | d[i + 2];
        out += alpha[v >> 18];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        out += alpha[v & 63];
    }
    std::size_t rest = d.size() - i;
    if (rest) {
        // One leftover byte needs two characters and two bytes need three, the missing low bits
        // being zero. "M" (0x4D) gives indexes 19 and 16: "TQ", or "TQ==" padded.
        std::uint32_t v = std::uint32_t(d[i]) << 16;
        if (rest == 2) v |= std::uint32_t(d[i + 1]) << 8;
        out += alpha[v >> 18];
        out += alpha[(v >> 12) & 63];
        if (rest == 2) out += alpha[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::vector<std::uint8_t> decode(std::string_view t, bool url) {
    auto val = [url](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == (url ? '-' : '+')) return 62;
        if (c == (url ? '_' : '/')) return 63;
        return -1;
    };
    std::size_t n = t.size();
    // Padding is dropped only from a text of full length, two signs at most. An '=' anywhere else
    // reaches val and is refused as an illegal character.
    if (n % 4 == 0 && n >= 4) {
        if (t[n - 1] == '=') --n;
        if (t[n - 1] == '=') --n;
    }
    // A lone last character carries 6 bits, too few for a byte.
    if (n % 4 == 1) throw IllegalArgumentException("Illegal base64 length");
    std::vector<std::uint8_t> out;
    out.reserve(n * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int v = val(t[i]);
        if (v < 0) throw IllegalArgumentException("Illegal base64 character");
        // Older bits shift out at the top harmlessly, since only the low ones are used. "TQ"
        // yields 0x4D after 12 bits and leaves four zero bits; "TR" leaves 0001 and is refused
        // below.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Leftover bits of the last character must be zero (canonical encoding).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw IllegalArgumentException("Illegal base64 character");
    return out;
}
}  // namespace

std::string encodeBase64(std::span<const std::uint8_t> d, bool pad) { return encode(d, kStd, pad); }
std::string encodeBase64Url(std::span<const std::uint8_t> d, bool pad) { return encode(d, kUrl, pad); }
std::vector<std::uint8_t> decodeBase64(std::string_view t) { return decode(t, false); }
std::vector<std::uint8_t> decodeBase64Url(std::string_view t) { return decode(t, true); }

}  // namespace quorlin::common::rfc4648
