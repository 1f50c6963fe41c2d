// Text and byte helpers of the SSH library: hexadecimal dumps for trace logs, hexadecimal parsing
// for key files, "name: value" splitting, comma joining, blank tests and mpint trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::common {

class Utils {
public:
    // The text before / after the first separator; the whole text when there is none.
    static std::string before(std::string_view text, char separator);
    static std::string after(std::string_view text, char separator);

    // Lower-case hexadecimal of length bytes from offset. bytesPerLine 0 puts everything on one
    // line; spaced adds a space after every byte; withText adds a " [ text ]" column of the
    // printable bytes (others as "."). IndexOutOfBoundsException when the range leaves data.
    static std::string bytesToHex(std::span<const std::uint8_t> data, std::size_t offset, std::size_t length,
                                  std::size_t bytesPerLine, bool spaced, bool withText);
    // The whole array on one line, unspaced, without text column.
    static std::string bytesToHex(std::span<const std::uint8_t> data);
    // Pairs of hexadecimal digits (either case). IllegalArgumentException "Hex string must have an
    // even length" for an odd length; characters that are not hexadecimal digits are refused too.
    static std::vector<std::uint8_t> hexToBytes(std::string_view text);

    // The items joined with ",": an empty item adds nothing while the result is still empty.
    static std::string csv(const std::vector<std::string>& items);
    // True for no text, or one that is empty once characters 0 to 32 are removed at both ends.
    static bool isBlank(std::optional<std::string_view> text);
    static bool isNotBlank(std::optional<std::string_view> text) { return !isBlank(text); }
    // The fallback when the text is absent or empty, else the text.
    static std::string defaultString(std::optional<std::string_view> text, std::string_view fallback);
    // Leading zero bytes removed, but one kept before a first byte whose top bit is set (a
    // positive two's-complement value). An empty or all-zero array gives one zero byte at most.
    static std::vector<std::uint8_t> stripLeadingZeros(std::span<const std::uint8_t> data);
    // The library produces no thread dumps: always empty.
    static std::string generateThreadDump(const std::vector<std::string>& threadNames);
};

}  // namespace quorlin::common
