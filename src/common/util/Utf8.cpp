/*
 * Walks byte strings one UTF-8 sequence at a time, with sequenceLength deciding what is well
 * formed. isValid stops at the first malformed sequence, while the lenient conversions and
 * toLatin1 write a replacement and go on. fromLatin1 needs no such check, since every Latin-1 byte
 * has a UTF-8 form.
 */
#include "common/util/Utf8.h"

namespace quorlin::common::utf8 {
std::size_t sequenceLength(const std::uint8_t* p, std::size_t n) {
    // p[0] is read before n is looked at, so callers must have at least one byte left; the loops
    // below test that first.
    std::uint8_t c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2 and need
    // no minimum check later.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 would be 0) and the surrogates, which UTF-8 may not encode.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

namespace {
std::string convert(const std::uint8_t* p, std::size_t n, const char* replacement) {
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        std::size_t len = sequenceLength(p + i, n - i);
        if (len == 0) {
            // One replacement covers the bad byte and the continuation bytes after it: E2 82 41
            // gives one replacement, then "A".
            out += replacement;
            ++i;
            // Skip continuation bytes that belonged to the broken sequence.
            while (i < n && (p[i] & 0xC0) == 0x80) ++i;
        } else {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        }
    }
    return out;
}
}  // namespace

bool isValid(std::string_view s) {
    auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = sequenceLength(p + i, s.size() - i);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string decodeLenient(std::span<const std::uint8_t> bytes) {
    return convert(bytes.data(), bytes.size(), "\xEF\xBF\xBD");
}

std::string encodeLenient(std::string_view s) {
    if (isValid(s)) return std::string(s);
    return convert(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), "?");
}

std::string fromLatin1(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (auto b : bytes) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            // The top two bits go into the lead byte and the low six into the next: E9 becomes C3
            // A9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string toLatin1(std::string_view s) {
    std::string out;
    auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = sequenceLength(p + i, s.size() - i);
        if (len == 1) {
            out += static_cast<char>(p[i]);
        } else if (len == 2 && p[i] <= 0xC3) {
            // Leads C2 and C3 cover exactly U+0080 to U+00FF, so the result fits one byte: C3 A9
            // gives E9.
            out += static_cast<char>(((p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F));
        } else {
            out += '?';
        }
        // A malformed byte moves on by one, so a cut-off E2 82 gives two "?", whereas a complete
        // three-byte character gives one.
        i += len ? len : 1;
    }
    return out;
}

}  // namespace quorlin::common::utf8
