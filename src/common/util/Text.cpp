/*
 * Implements the text helpers on bytes, with explicit character ranges instead of locale
 * functions. The integer parsers share tryParseLong, and the two escaping functions share
 * appendEscaped, which decides what is printable and where to stop. Only isBlank and the escaping
 * look at UTF-8 sequences; the rest treats bytes of 0x80 and above as opaque.
 */
#include "common/util/Text.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "common/util/Exceptions.h"
#include "common/util/Utf8.h"

namespace quorlin::common::text {

std::string_view trimView(std::string_view s) {
    // The loops compare as unsigned char because a signed char would make UTF-8 bytes negative and
    // trim them as well. Text that is all blank ends with b == e, an empty view.
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

namespace {
// Whitespace in the runtime's sense: ASCII tab to carriage return, the separators 0x1C to 0x1F,
// space, and the Unicode space, line and paragraph separators except the non-breaking ones.
bool isWhitespaceCodePoint(std::uint32_t c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
    if (c == 0x1680 || c == 0x205f || c == 0x3000 || c == 0x2028 || c == 0x2029) return true;
    return c >= 0x2000 && c <= 0x200a && c != 0x2007;
}
}  // namespace

// Stops at the first character that is not whitespace; empty text never enters the loop and counts
// as blank.
bool isBlank(std::string_view s) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        std::uint32_t c = p[i];
        std::size_t len = 1;
        if (c >= 0xe0 && c <= 0xef && i + 2 < n && (p[i + 1] & 0xc0) == 0x80 && (p[i + 2] & 0xc0) == 0x80) {
            // Joins 4, 6 and 6 payload bits: e3 80 80 becomes 0x3000, the ideographic space, which
            // is whitespace.
            c = ((c & 0x0f) << 12) | ((p[i + 1] & 0x3fu) << 6) | (p[i + 2] & 0x3fu);
            len = 3;
        } else if (c >= 0x80) {
            return false;  // no whitespace outside ASCII is encoded in other than three bytes
        }
        if (!isWhitespaceCodePoint(c)) return false;
        i += len;
    }
    return true;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, bool keepEmpty) {
    std::vector<std::string> out;
    // An empty separator would be found at every position without advancing, so the text is
    // returned as one piece.
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(sep, start);
        std::string_view piece = s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        // "a,,b" gives "a", "" and "b", or just "a" and "b" without keepEmpty. A trailing
        // separator gives a last empty piece in the same way.
        if (keepEmpty || !piece.empty()) out.emplace_back(piece);
        if (p == std::string_view::npos) break;
        start = p + sep.size();
    }
    return out;
}

std::optional<std::int64_t> tryParseLong(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
        if (s.size() == 1) return std::nullopt;
    }
    // The negative range reaches one further than the positive, so the magnitude is collected
    // unsigned against a limit that depends on the sign.
    unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    unsigned long long v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot pass the limit. With v =
        // 922337203685477580 and the positive limit, the digit 7 is accepted, while 8 lowers the
        // quotient to 922337203685477579 and is refused.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // The magnitude 9223372036854775808 does not fit in int64_t, so it cannot be cast and negated
    // like the others.
    if (neg) return v == 9223372036854775808ULL ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

std::int64_t parseLong(std::string_view s) {
    auto v = tryParseLong(s);
    if (!v) throw NumberFormatException("For input string: \"" + std::string(s) + "\"");
    return *v;
}

std::int32_t parseInt(std::string_view s) {
    auto v = tryParseLong(s);
    // Parsing in 64 bits first lets the range be tested without overflow: 2147483648 parses but is
    // refused here.
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        throw NumberFormatException("For input string: \"" + std::string(s) + "\"");
    return static_cast<std::int32_t>(*v);
}

std::string toLowerAscii(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

std::string toUpperAscii(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

// Only A to Z are folded, so accented letters that differ in case compare as different.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

// substr shortens the count to what s holds, so a prefix longer than s compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty pattern matches everywhere without advancing, and the loop below would not end.
    if (from.empty()) return std::string(s);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(from, start);
        if (p == std::string_view::npos) break;
        out.append(s.substr(start, p - start));
        out.append(to);
        // Resumes after the match in the source, so inserted text is not searched again: replacing
        // "aa" with "b" in "aaa" gives "ba".
        start = p + from.size();
    }
    out.append(s.substr(start));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string toHex(const std::uint8_t* data, std::size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (std::size_t i = 0; i < len; ++i) {
        // The high four bits come first: 0x1f becomes "1f".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

std::string toHex(const std::vector<std::uint8_t>& data) { return toHex(data.data(), data.size()); }

std::vector<std::uint8_t> fromHex(std::string_view hex) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // With an even size, the loop can read two digits for each output byte.
    if (hex.size() % 2) throw IllegalArgumentException("Hexadecimal text of odd length");
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int h = val(hex[2 * i]), l = val(hex[2 * i + 1]);
        if (h < 0 || l < 0) throw IllegalArgumentException("Invalid hexadecimal text");
        out[i] = static_cast<std::uint8_t>(h * 16 + l);
    }
    return out;
}

// Formats twice, first to measure and then to write. The first pass uses up ap, so the second
// needs its own copy. A formatting error gives an empty string.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own closing NUL.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
    va_end(ap2);
    return out;
}

namespace {
// Appends the escaped form of s to out until it would pass `limit` bytes; returns the number of
// bytes of s taken.
std::size_t appendEscaped(std::string& out, std::string_view s, std::size_t limit) {
    static const char* hex = "0123456789abcdef";
    auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    char escape[6];
    while (i < s.size()) {
        std::uint8_t c = p[i];
        std::size_t len = utf8::sequenceLength(p + i, s.size() - i);
        std::string_view piece;
        if (len == 1 && c >= 0x20 && c != 0x7f) {
            piece = s.substr(i, 1);
        } else if (len == 1 && (c == '\n' || c == '\r' || c == '\t')) {
            piece = c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
        } else if (len == 2 && c == 0xc2 && p[i + 1] <= 0x9f) {  // U+0080 to U+009F
            escape[0] = '\\';
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = hex[p[i + 1] >> 4];
            escape[5] = hex[p[i + 1] & 15];
            piece = std::string_view(escape, 6);
        } else if (len > 1) {
            piece = s.substr(i, len);
        } else {  // another control character, or a byte that starts no sequence
            escape[0] = '\\';
            escape[1] = 'x';
            escape[2] = hex[c >> 4];
            escape[3] = hex[c & 15];
            piece = std::string_view(escape, 4);
            // Forces the loop one byte onward, whatever length was reported for a byte that starts
            // no sequence.
            len = 1;
        }
        // A piece is added whole or not at all, so a cut never splits a character or an escape.
        if (out.size() + piece.size() > limit) break;
        out.append(piece);
        i += len;
    }
    return i;
}
}  // namespace

std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendEscaped(out, s, std::string::npos);
    return out;
}

std::string peerText(std::string_view s, std::size_t limit) {
    std::string out;
    out.reserve(std::min(s.size(), limit) + 32);
    // With limit 4, a, b and a newline escape to exactly four bytes, so "ab", newline, "cd" stops
    // after three of its five bytes and gets "... (5 bytes)". The suffix comes on top of the
    // limit, which is what the extra 32 bytes reserved are for.
    if (appendEscaped(out, s, limit) < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

}  // namespace quorlin::common::text
