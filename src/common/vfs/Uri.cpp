#include "common/vfs/Uri.h"

#include <cctype>

#include "common/util/Exceptions.h"

namespace quorlin::common {

namespace {

[[noreturn]] void bad(std::string_view text, const char* why) {
    throw IllegalArgumentException(std::string(why) + ": " + std::string(text));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes part; whole is used only for the error message. A "+" stays a plus sign.
std::string decode(std::string_view part, std::string_view whole) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            out.push_back(part[i]);
            continue;
        }
        // Both digits must lie inside part: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65,
        // the letter "A".
        if (i + 2 >= part.size()) bad(whole, "Malformed escape pair");
        int hi = hexValue(part[i + 1]), lo = hexValue(part[i + 2]);
        if (hi < 0 || lo < 0) bad(whole, "Malformed escape pair");
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace

Uri Uri::parse(std::string_view text) {
    // Reading as unsigned char lets bytes from 0x80 up pass; as negative chars they would count as
    // below 0x20.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) bad(text, "Illegal character in URI");
    }
    Uri u;
    u.text_ = std::string(text);
    // The fragment must go first, since it may itself contain ":", "/" or "?" that would mislead
    // the later searches.
    std::string_view rest = text;

    // Fragment and query are cut off first; they are kept as written.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.fragment_ = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    // A scheme is letters first, then letters, digits, "+", "-" or ".", ended by ":" before any
    // "/", "?" or "#".
    auto colon = rest.find(':');
    auto firstDelim = rest.find_first_of("/?");
    // A colon after the first "/" or "?" belongs to the path or query, so "a/b:c" has no scheme.
    if (colon != std::string_view::npos && (firstDelim == std::string_view::npos || colon < firstDelim)) {
        std::string_view scheme = rest.substr(0, colon);
        if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) bad(text, "Illegal scheme");
        for (char c : scheme) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
                bad(text, "Illegal character in scheme name");
            }
        }
        u.scheme_ = std::string(scheme);
        rest = rest.substr(colon + 1);
        if (rest.empty() && !u.fragment_) bad(text, "Expected scheme-specific part");
        // An opaque URI ("mailto:x") has neither authority nor path nor query.
        if (!rest.empty() && rest[0] != '/') return u;
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query_ = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        auto slash = rest.find('/');
        std::string_view auth = rest.substr(0, slash);
        if (!auth.empty()) u.authority_ = decode(auth, text);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    u.path_ = decode(rest, text);
    return u;
}

}  // namespace quorlin::common
