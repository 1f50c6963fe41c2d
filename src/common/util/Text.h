// Text helpers with fixed, locale-independent behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::common::text {

// Removes leading and trailing characters up to and including U+0020 (control characters and space).
std::string trim(std::string_view s);
// The same as a view into s, without a copy.
std::string_view trimView(std::string_view s);
// True when the text is empty or holds only whitespace (ASCII and the Unicode space separators,
// except the non-breaking ones).
bool isBlank(std::string_view s);
// Splits at every occurrence of sep. keepEmpty=false drops empty pieces; with keepEmpty=true an
// empty input gives one empty piece.
std::vector<std::string> split(std::string_view s, std::string_view sep, bool keepEmpty = true);
// Signed decimal: optional "+" or "-", then digits only; out of range or malformed input raises
// NumberFormatException with the text 'For input string: "<s>"'.
std::int32_t parseInt(std::string_view s);
std::int64_t parseLong(std::string_view s);
std::optional<std::int64_t> tryParseLong(std::string_view s);
// ASCII digits, and hexadecimal digits of either case, whatever the locale.
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Lower-case hexadecimal of the bytes.
std::string toHex(const std::uint8_t* data, std::size_t len);
std::string toHex(const std::vector<std::uint8_t>& data);
// Decodes hexadecimal (either case, even length); raises IllegalArgumentException otherwise.
std::vector<std::uint8_t> fromHex(std::string_view hex);
// The bytes of a text, in place (a view: the text must outlive it).
inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Text from outside (a server's answer, a peer's message) made safe to print or log: the C0
// controls, DEL and the C1 controls U+0080 to U+009F become visible escapes ("\n", "\r", "\t",
// "\x1b", "\x7f", "\u009b"), and bytes that are not UTF-8 become "\xNN". Printable UTF-8, the
// backslash included, stays as it is.
std::string escapeControls(std::string_view s);
// The length to which peerText cuts: enough for any honest name, message or name-list excerpt.
inline constexpr std::size_t PEER_TEXT_LIMIT = 256;
// Outside text for an error or a log line: escaped as escapeControls does and, when its escaped
// form would pass `limit` bytes, cut there (never inside a character or an escape) and followed
// by "... (N bytes)" with the full size of the original. Only the part kept is looked at, so a
// text of any size costs no more than `limit`.
std::string peerText(std::string_view s, std::size_t limit = PEER_TEXT_LIMIT);
// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorlin::common::text
