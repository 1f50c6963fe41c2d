/*
 * Turns properties text into key/value pairs in three stages. The text is first cut into logical
 * lines with their escapes still in place, then load finds where the key ends and the value starts
 * in each line, and convert decodes both halves last. The order matters: an escaped separator must
 * still carry its backslash while the key is being measured, or it would split the line.
 */
#include "common/logger/PropertiesFormat.h"

#include <vector>

#include "common/util/Exceptions.h"

namespace quorlin::common::properties {
namespace {

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Callers pass no surrogates, since convert pairs or replaces them first. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the escapes of one key or value; bytes are ISO 8859-1 characters.
std::string convert(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    // Holds a high surrogate until what follows shows whether its low half is there; 0 means none,
    // a value no high surrogate can have.
    char32_t pendingHigh = 0;
    auto flushHigh = [&] {
        if (pendingHigh) appendUtf8(out, 0xFFFD);
        pendingHigh = 0;
    };
    for (std::size_t i = 0; i < in.size();) {
        char c = in[i++];
        // A backslash that ends the input has nothing to escape and is kept as a plain character.
        if (c != '\\' || i >= in.size()) {
            flushHigh();
            appendUtf8(out, static_cast<unsigned char>(c));
            continue;
        }
        c = in[i++];
        if (c == 'u') {
            char32_t unit = 0;
            for (int k = 0; k < 4; ++k) {
                int v = i < in.size() ? hexValue(in[i]) : -1;
                if (v < 0) throw IllegalArgumentException("Malformed \\uxxxx encoding.");
                unit = unit * 16 + static_cast<char32_t>(v);
                ++i;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                flushHigh();
                pendingHigh = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (pendingHigh) {
                    appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
                    pendingHigh = 0;
                } else {
                    appendUtf8(out, 0xFFFD);
                }
            } else {
                flushHigh();
                appendUtf8(out, unit);
            }
            continue;
        }
        flushHigh();
        switch (c) {
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            // Other escapes just lose their backslash, which covers separators, blanks and the
            // backslash itself: "\:" gives ":".
            default: appendUtf8(out, static_cast<unsigned char>(c)); break;
        }
    }
    flushHigh();
    return out;
}

// Splits the text into logical lines: comments and blank lines dropped, continuations joined
// (the continuation line's leading blanks skipped), escapes left in place.
std::vector<std::string> logicalLines(std::string_view s) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Start of a natural line: skip leading blanks.
        while (i < n && isBlankChar(s[i])) ++i;
        if (i >= n) break;
        if (s[i] == '\n' || s[i] == '\r') {
            ++i;
            continue;
        }
        // Tested only where a logical line starts, so a "#" that opens a continuation line is
        // data, and a comment ending in a backslash does not continue.
        if (s[i] == '#' || s[i] == '!') {
            while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
            continue;
        }
        std::string line;
        for (;;) {
            std::size_t start = i;
            while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
            std::string_view part = s.substr(start, i - start);
            // The parity of the trailing backslashes decides: an even run is made of escaped pairs
            // and ends the line, an odd run leaves one over that joins the next line.
            std::size_t slashes = 0;
            while (slashes < part.size() && part[part.size() - 1 - slashes] == '\\') ++slashes;
            // Consume the line terminator.
            if (i < n && s[i] == '\r') {
                // CR LF must go as one terminator; a leftover LF would read as an empty
                // continuation and end the logical line early.
                ++i;
                if (i < n && s[i] == '\n') ++i;
            } else if (i < n) {
                ++i;
            }
            if (slashes % 2 == 1) {
                line.append(part.substr(0, part.size() - 1));
                if (i >= n) break;
                while (i < n && isBlankChar(s[i])) ++i;
                continue;
            }
            line.append(part);
            break;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

void load(std::string_view bytes, std::map<std::string, std::string>& into) {
    for (const std::string& line : logicalLines(bytes)) {
        const std::size_t limit = line.size();
        // Length of the still escaped key. A line without any separator keeps valueStart at its
        // end and so gets an empty value.
        std::size_t keyLen = 0;
        std::size_t valueStart = limit;
        bool hasSep = false;
        bool backslash = false;
        while (keyLen < limit) {
            char c = line[keyLen];
            if ((c == '=' || c == ':') && !backslash) {
                valueStart = keyLen + 1;
                hasSep = true;
                break;
            }
            if (isBlankChar(c) && !backslash) {
                valueStart = keyLen + 1;
                break;
            }
            // Toggles on each backslash of a run, so after two of them a following "=" is a
            // separator again.
            backslash = c == '\\' ? !backslash : false;
            ++keyLen;
        }
        // Skips blanks and at most one "=" or ":" after a key that ended at a blank: "a : c" gives
        // "c". In "a==b" the first "=" was already counted, so the value is "=b".
        while (valueStart < limit) {
            char c = line[valueStart];
            if (!isBlankChar(c)) {
                if (!hasSep && (c == '=' || c == ':'))
                    hasSep = true;
                else
                    break;
            }
            ++valueStart;
        }
        std::string key = convert(std::string_view(line).substr(0, keyLen));
        std::string value = convert(std::string_view(line).substr(valueStart < limit ? valueStart : limit));
        into[std::move(key)] = std::move(value);
    }
}

}  // namespace quorlin::common::properties
