/*
 * Reduces a server address typed by a user to one canonical form, scheme, host and optional port,
 * so that different spellings of a server compare equal. A hand-written parser first splits the
 * text by the RFC 2396 grammar, checking each part's characters before it decodes that part. The
 * normaliser adds https when no scheme is given, runs the parser, and then refuses whatever a
 * server address may not carry. Syntax errors carry a byte index inside the parser and leave the
 * normaliser as IllegalArgumentException with the cause attached.
 */
#include "lib/ServerUrlNormalizer.h"

#include <algorithm>
#include <cstdint>

#include "common/util/Text.h"

namespace quorlin::lib {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool inSet(unsigned char c, const char* set) {
    for (const char* p = set; *p; ++p)
        if (static_cast<unsigned char>(*p) == c) return true;
    return false;
}
bool isMark(unsigned char c) { return inSet(c, "-_.!~*'()"); }
bool isUnreserved(unsigned char c) { return isAlnum(c) || isMark(c); }

// Character classes of RFC 2396 (reserved includes "[" and "]" for RFC 2732).
enum Class : unsigned {
    kUric = 1,      // reserved | unreserved | escaped
    kPath = 2,      // pchar | ";" | "/"
    kUserInfo = 4,  // unreserved | escaped | ";:&=+$,"
    kRegName = 8,   // unreserved | escaped | "$,;:@&=+"
    kServer = 16,   // userinfo | alphanum | "-" | ".:@[]"
};

// The class argument is a set of bits, and a character passes when one of the chosen classes has
// it. "%" and non-ASCII bytes match none of them; escapeAt judges those.
bool matches(unsigned char c, unsigned cls) {
    if ((cls & kUric) && (isUnreserved(c) || inSet(c, ";/?:@&=+$,[]"))) return true;
    if ((cls & kPath) && (isUnreserved(c) || inSet(c, ":@&=+$,;/"))) return true;
    if ((cls & kUserInfo) && (isUnreserved(c) || inSet(c, ";:&=+$,"))) return true;
    if ((cls & kRegName) && (isUnreserved(c) || inSet(c, "$,;:@&=+"))) return true;
    if ((cls & kServer) && (isUnreserved(c) || inSet(c, ";:&=+$,") || inSet(c, "-.:@[]"))) return true;
    return false;
}

// Recursive descent over one text. Positions are passed along as half-open ranges, each step
// returns where it stopped, and the recognised parts collect in out_. An instance is meant for one
// run, since nothing resets out_.
class Parser {
public:
    explicit Parser(const std::string& input) : in_(input), n_(input.size()) {}
    // The parser reads the text in place: a temporary would be gone before it is read.
    explicit Parser(std::string&&) = delete;

    ParsedUri run() {
        // A colon ends a scheme only when no "/", "?" or "#" comes before it. "a/b:c" therefore
        // has no scheme and is read as a path.
        std::size_t p = scanUntil(0, n_, "/?#", ":");
        if (p < n_ && in_[p] == ':') {
            if (p == 0) failExpecting("scheme name", 0);
            if (!isAlpha(u(0))) fail("Illegal character in scheme name", 0);
            for (std::size_t i = 1; i < p; ++i)
                if (!(isAlnum(u(i)) || inSet(u(i), "+-."))) fail("Illegal character in scheme name", i);
            out_.scheme = in_.substr(0, p);
            ++p;
            if (p < n_ && in_[p] == '/') {
                p = hierarchical(p, n_);
            } else {
                // Without a slash after the scheme the rest is opaque: its characters are checked,
                // but neither host nor path is set.
                std::size_t q = scanUntil(p, n_, "#", "");
                if (q <= p) failExpecting("scheme-specific part", p);
                checkChars(p, q, kUric, true, "opaque part");
                p = q;
            }
        } else {
            p = hierarchical(0, n_);
        }
        if (p < n_ && in_[p] == '#') {
            checkChars(p + 1, n_, kUric, true, "fragment");
            out_.fragment = decode(in_.substr(p + 1));
            p = n_;
        }
        if (p < n_) fail("Expected end of URI", p);
        return out_;
    }

private:
    unsigned char u(std::size_t i) const { return static_cast<unsigned char>(in_[i]); }

    // The index counts bytes from 0, not characters, so it runs ahead of the visible position
    // after non-ASCII text.
    [[noreturn]] void fail(const std::string& reason, std::size_t index) const {
        throw UriSyntaxException(reason + " at index " + std::to_string(index) + ": " + in_);
    }
    [[noreturn]] void failExpecting(const std::string& what, std::size_t index) const {
        fail("Expected " + what, index);
    }

    // First index in [p, end) holding a stop character (or a terminator before it), else end.
    std::size_t scanUntil(std::size_t p, std::size_t end, const char* err, const char* stop) const {
        for (std::size_t i = p; i < end; ++i) {
            if (inSet(u(i), err)) return end;  // terminator reached before the stop character
            if (inSet(u(i), stop)) return i;
        }
        return end;
    }
    // Index of the first character in [p, end) that is one of the given ones, else end.
    std::size_t scanTo(std::size_t p, std::size_t end, const char* set) const {
        for (std::size_t i = p; i < end; ++i)
            if (inSet(u(i), set)) return i;
        return end;
    }

    // Length of an escape or "other" character at i (0 when there is none).
    std::size_t escapeAt(std::size_t i, std::size_t end) const {
        unsigned char c = u(i);
        if (c == '%') {
            // Both hex digits must lie inside the range: "%2F" gives 3, while a cut-off "%2" gives
            // 0 and so becomes an illegal character.
            if (i + 2 < end && isHex(u(i + 1)) && isHex(u(i + 2))) return 3;
            return 0;
        }
        if (c < 0x80) return 0;
        // Other characters: any non-ASCII character except the controls U+0080 to U+009F and the
        // Unicode space, line and paragraph separators. A byte that starts no valid UTF-8
        // sequence stands for one replacement character, which is allowed.
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        // A stray continuation byte or a sequence cut off by the range passes as one byte, and the
        // bytes after it are judged on their own.
        if (len == 1 || i + len > end) return 1;
        // Strips the length marker from the lead byte. For C2 A0 the length is 2 and the mask
        // 0x1f, leaving 2; shifting by six bits and adding 0x20 gives 0xA0, a no-break space,
        // which is refused.
        std::uint32_t cp = c & (0x7fu >> len);
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char b = u(i + k);
            if ((b & 0xc0) != 0x80) return 1;
            cp = (cp << 6) | (b & 0x3fu);
        }
        if (cp <= 0x9f || isSpaceSeparator(cp)) return 0;
        return len;
    }

    static bool isSpaceSeparator(std::uint32_t cp) {
        return cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202f || cp == 0x205f || cp == 0x3000;
    }

    // Returns the first index the class does not accept, or end when the whole range fits. An
    // escape is skipped as a unit, so its hex digits are not looked at separately.
    std::size_t scanClass(std::size_t p, std::size_t end, unsigned cls, bool escaped) const {
        while (p < end) {
            if (matches(u(p), cls)) {
                ++p;
                continue;
            }
            if (escaped) {
                std::size_t e = escapeAt(p, end);
                if (e > 0) {
                    p += e;
                    continue;
                }
            }
            break;
        }
        return p;
    }

    void checkChars(std::size_t p, std::size_t end, unsigned cls, bool escaped, const std::string& what) const {
        std::size_t q = scanClass(p, end, cls, escaped);
        if (q < end) fail("Illegal character in " + what, q);
    }

    // Reads an optional "//authority", then the path, then an optional query, and returns the
    // index of "#" or the end. The path is set even when it is empty.
    std::size_t hierarchical(std::size_t p, std::size_t n) {
        if (p + 1 < n && in_[p] == '/' && in_[p + 1] == '/') {
            p += 2;
            std::size_t q = scanTo(p, n, "/?#");
            if (q > p) {
                p = authority(p, q);
            } else if (q < n) {
                // an empty authority before a path, query or fragment is allowed
            } else {
                failExpecting("authority", p);
            }
        }
        std::size_t q = scanTo(p, n, "?#");
        checkChars(p, q, kPath, true, "path");
        // Decoding comes after the check, because an escape may stand for a character that is
        // illegal when written plainly.
        out_.path = decode(in_.substr(p, q - p));
        p = q;
        if (p < n && in_[p] == '?') {
            ++p;
            q = scanTo(p, n, "#");
            checkChars(p, q, kUric, true, "query");
            out_.query = decode(in_.substr(p, q - p));
            p = q;
        }
        return p;
    }

    // An authority can be a server (user info, host, port) or a free-form registry name. The
    // server reading is tried first, and when it fails the text may still pass as a registry name,
    // which sets no host.
    std::size_t authority(std::size_t p, std::size_t n) {
        bool hasBracket = scanTo(p, n, "]") < n;
        std::size_t serverEnd = p;
        while (serverEnd < n) {
            unsigned char c = u(serverEnd);
            // A bare "%" is let through only when a closing bracket is present, for a scope id as
            // in "[::1%eth0]".
            if (matches(c, kServer) || (hasBracket && c == '%')) {
                ++serverEnd;
                continue;
            }
            std::size_t e = escapeAt(serverEnd, n);
            if (e == 0) break;
            serverEnd += e;
        }
        bool serverChars = serverEnd == n;
        bool regChars = scanClass(p, n, kRegName, true) == n;
        if (regChars && !serverChars) {
            out_.authority = in_.substr(p, n - p);
            return n;
        }
        std::size_t q = p;
        std::exception_ptr serverError;
        if (serverChars) {
            try {
                q = server(p, n);
                if (q < n) failExpecting("end of authority", q);
                out_.authority = in_.substr(p, n - p);
            } catch (const UriSyntaxException&) {
                // The failed attempt may already have stored user info or a host, so these are
                // cleared before the registry reading. "my_host:80" takes this way: the underscore
                // is no hostname character but fits a registry name, so only the authority is kept
                // and normalize later reports a missing host.
                out_.userInfo.reset();
                out_.host.reset();
                out_.port = -1;
                serverError = std::current_exception();
                q = p;
            }
        }
        if (q < n) {
            if (regChars) {
                out_.authority = in_.substr(p, n - p);
            } else if (serverError) {
                // Brackets do not fit a registry name, so a malformed IPv6 address ends here with
                // its own precise error.
                std::rethrow_exception(serverError);
            } else {
                fail("Illegal character in authority", q);
            }
        }
        return n;
    }

    // Reads user info, host and port in that order and either consumes the whole range or throws.
    // Fields are stored along the way, which is why authority has to undo them after a failure.
    std::size_t server(std::size_t p, std::size_t n) {
        std::size_t q = scanUntil(p, n, "/?#", "@");
        if (q < n && in_[q] == '@') {
            checkChars(p, q, kUserInfo, true, "user info");
            out_.userInfo = decode(in_.substr(p, q - p));
            p = q + 1;
        }
        if (p < n && in_[p] == '[') {
            ++p;
            q = scanUntil(p, n, "/?#", "]");
            if (q > p && q < n && in_[q] == ']') {
                // Splits off a scope id. Only the part before "%" has to be an IPv6 address, and
                // the id needs at least one character.
                std::size_t r = scanTo(p, q, "%");
                if (r > p && r < q) {
                    ipv6(p, r);
                    if (r + 1 == q) fail("Expected scope id", r + 1);
                    for (std::size_t i = r + 1; i < q; ++i)
                        if (!(isAlnum(u(i)) || inSet(u(i), "_."))) fail("Illegal character in scope id", i);
                } else {
                    ipv6(p, q);
                }
                // The stored host keeps its brackets and scope id: the range starts one before p
                // and ends after the closing bracket.
                out_.host = in_.substr(p - 1, q - p + 2);
                p = q + 1;
            } else {
                failExpecting("closing bracket for IPv6 address", q);
            }
        } else {
            q = ipv4(p, n);
            // ipv4 returns its start when the text is no full dotted address, and the same text is
            // then tried as a name. "1.2.3.4.com" succeeds that way, while "1.2.3" fails because
            // its last label starts with a digit.
            if (q <= p) q = hostname(p, n);
            p = q;
        }
        if (p < n && in_[p] == ':') {
            ++p;
            q = scanTo(p, n, "/");
            // A colon with nothing behind it is accepted and leaves the port unset.
            if (q > p) {
                for (std::size_t i = p; i < q; ++i)
                    if (!isDigit(u(i))) fail("Illegal character in port number", i);
                std::int64_t v = 0;
                for (std::size_t i = p; i < q; ++i) {
                    v = v * 10 + (u(i) - '0');
                    // Tested after each digit, so a long run of digits stops here before the
                    // 64-bit sum can overflow.
                    if (v > INT32_MAX) fail("Malformed port number", p);
                }
                out_.port = static_cast<int>(v);
                p = q;
            }
        }
        if (p < n) failExpecting("port number", p);
        return p;
    }

    // A dotted IPv4 address ending at n or before ":"; returns p (no address) otherwise.
    std::size_t ipv4(std::size_t start, std::size_t n) {
        std::size_t p = start;
        for (int octet = 0; octet < 4; ++octet) {
            if (octet > 0) {
                if (p >= n || in_[p] != '.') return start;
                ++p;
            }
            // RFC 2396 allows any number of digits; the value must fit in a byte.
            std::size_t q = p;
            // Capping at 256 keeps a long run of digits from overflowing and still marks it as too
            // large. Leading zeros pass: "0001" counts as 1, but the host keeps the text as
            // written.
            int v = 0;
            while (q < n && isDigit(u(q))) v = std::min(v * 10 + (u(q++) - '0'), 256);
            if (q == p || v > 255) return start;
            p = q;
        }
        // Something other than a port may follow, as in "1.2.3.4.com"; then this is not an
        // address.
        if (p < n && in_[p] != ':') return start;
        out_.host = in_.substr(start, p - start);
        return p;
    }

    std::size_t hostname(std::size_t start, std::size_t n) {
        std::size_t p = start;
        // Start of the latest label, with SIZE_MAX meaning that none was read. The last label
        // decides whether the name is acceptable.
        std::size_t last = SIZE_MAX;
        while (p < n) {
            std::size_t q = p;
            while (q < n && isAlnum(u(q))) ++q;
            // A label must start with a letter or digit. In "a..b" the loop stops at the second
            // dot, and the check below reports it.
            if (q <= p) break;
            last = p;
            p = q;
            q = p;
            while (q < n && (isAlnum(u(q)) || u(q) == '-')) ++q;
            if (q > p) {
                if (in_[q - 1] == '-') fail("Illegal character in hostname", q - 1);
                p = q;
            }
            if (p < n && in_[p] == '.')
                ++p;
            else
                break;
        }
        if (p < n && in_[p] != ':') fail("Illegal character in hostname", p);
        if (last == SIZE_MAX) failExpecting("hostname", start);
        // With more than one label the last must start with a letter, which keeps broken IPv4
        // addresses from passing as names. A single label such as "123" is exempt.
        if (last > start && !isAlpha(u(last))) fail("Illegal character in hostname", last);
        out_.host = in_.substr(start, p - start);
        return p;
    }

    // An IPv6 reference (RFC 2373 text form, optionally ending in an IPv4 address).
    void ipv6(std::size_t p, std::size_t end) {
        std::string s = in_.substr(p, end - p);
        int groups = 0;
        bool compressed = false;
        std::size_t i = 0;
        if (s.rfind("::", 0) == 0) {
            compressed = true;
            i = 2;
        } else if (!s.empty() && s[0] == ':') {
            fail("Malformed IPv6 address", p);
        }
        while (i < s.size()) {
            std::size_t j = i;
            while (j < s.size() && isHex(static_cast<unsigned char>(s[j]))) ++j;
            if (j < s.size() && s[j] == '.') {
                // trailing IPv4 part; the sub-parser keeps a reference, so the text must outlive it
                const std::string tail = s.substr(i);
                Parser sub(tail);
                if (sub.ipv4(0, tail.size()) != tail.size()) fail("Malformed IPv4 address", p + i);
                // An IPv4 tail is 32 bits wide, the room of two groups, and nothing may follow it.
                groups += 2;
                i = s.size();
                break;
            }
            if (j == i || j - i > 4) fail("Malformed IPv6 address", p + i);
            ++groups;
            i = j;
            if (i == s.size()) break;
            if (s[i] != ':') fail("Malformed IPv6 address", p + i);
            if (i + 1 < s.size() && s[i + 1] == ':') {
                if (compressed) fail("Malformed IPv6 address", p + i);
                compressed = true;
                i += 2;
            } else {
                ++i;
                // A single colon at the end has no group behind it, whereas a closing "::" is
                // fine.
                if (i == s.size()) fail("Malformed IPv6 address", p + i);
            }
        }
        // Without "::" exactly eight groups are needed. With it at most seven may be written,
        // since it must stand for at least one.
        if (groups > 8 || (!compressed && groups != 8) || (compressed && groups > 7))
            fail("Malformed IPv6 address", p);
    }

    // Callers have checked the range before, so two hex digits follow each "%" and the conversion
    // cannot throw. The result is raw bytes and need not be valid UTF-8.
    static std::string decode(const std::string& s) {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }

    const std::string& in_;
    std::size_t n_;
    ParsedUri out_;
};

}  // namespace

ParsedUri ParsedUri::parse(const std::string& text) { return Parser(text).run(); }

std::string ServerUrlNormalizer::normalize(const std::optional<std::string>& input) {
    using common::IllegalArgumentException;
    if (!input || common::text::isBlank(*input)) throw IllegalArgumentException("Server URL cannot be blank");
    std::string s = common::text::trim(*input);
    // A scheme is given when the text starts with ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) "://"
    // and holds no line break. Checked by hand: a regular expression engine recurses per character.
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    bool schemeGiven = false;
    if (!s.empty() && isAlpha(s[0]) && s.find_first_of("\r\n") == std::string::npos) {
        std::size_t i = 1;
        while (i < s.size() && (isAlpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
        // The full "://" is required because "myhost:8080" also starts like a scheme; it gets the
        // https prefix here, where the parser alone would take "myhost" for the scheme.
        schemeGiven = s.compare(i, 3, "://") == 0;
    }
    if (!schemeGiven) {
        std::string withScheme("https://");
        withScheme.append(s);
        s.swap(withScheme);
    }
    ParsedUri uri;
    try {
        uri = ParsedUri::parse(s);
    } catch (const UriSyntaxException&) {
        throw IllegalArgumentException("Invalid server URL: " + *input, std::current_exception());
    }
    std::string scheme = common::text::toLowerAscii(uri.scheme);
    if (scheme != "https" && scheme != "http") throw IllegalArgumentException("Server URL scheme must be http or https");
    if (!uri.host || common::text::isBlank(*uri.host)) throw IllegalArgumentException("Server URL must include a host");
    // A lone "/" is tolerated and dropped, so the address with and without it gives the same
    // result.
    if (uri.path && !common::text::isBlank(*uri.path) && *uri.path != "/")
        throw IllegalArgumentException("Server URL must not include a path");
    // Presence counts, not content: "myhost?" has an empty query and is still refused.
    if (uri.query || uri.fragment || uri.userInfo)
        throw IllegalArgumentException("Server URL must not include user-info, query, or fragment");
    std::string host = *uri.host;
    // Only an IPv6 host contains a colon. Brackets already there are taken off first, so they are
    // not doubled.
    if (host.find(':') != std::string::npos) {
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        host = "[" + host + "]";
    }
    std::string out = scheme + "://" + host;
    // A negative port means that none was given, so none is written.
    if (uri.port >= 0) {
        out += ':';
        out += std::to_string(uri.port);
    }
    return out;
}

}  // namespace quorlin::lib
