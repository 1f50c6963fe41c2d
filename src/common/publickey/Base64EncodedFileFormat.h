// The text armour shared by several key files: a begin marker line of four dashes, header lines
// of "name: value" (long lines continued with a trailing backslash), a Base64 body and an end
// marker line. Reading is lenient: lines are trimmed, text before a marker on its line is
// ignored, header names are not restricted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::common {

class Base64EncodedFileFormat {
public:
    virtual ~Base64EncodedFileFormat() = default;

    // True when the begin marker occurs anywhere in the UTF-8 text and the first occurrence of
    // the end marker stands at position 1 or later.
    static bool isFormatted(std::span<const std::uint8_t> formattedKey, const std::string& begin,
                            const std::string& end);

    // Parses armoured text, fills the headers and returns the decoded body. IOException
    // "Incorrect file format!" without a begin line or when the input ends inside the headers,
    // "Invalid file format!" when it ends before the end line, and an IOException when the body is
    // not Base64.
    std::vector<std::uint8_t> getKeyBlob(std::span<const std::uint8_t> formattedKey);

    // The markers, the headers (cut into lines of the header width) and the blob as armoured
    // UTF-8 text with LF line ends.
    std::vector<std::uint8_t> formatKey(std::span<const std::uint8_t> keyblob) const;

    // Headers in the order first read or set; a second value for a name replaces the first.
    const std::vector<std::pair<std::string, std::string>>& getHeaders() const { return headers_; }
    std::optional<std::string> getHeaderValue(const std::string& name) const;
    void setHeaderValue(const std::string& name, const std::string& value);

    const std::string& getBeginMarker() const { return begin_; }
    const std::string& getEndMarker() const { return end_; }

protected:
    Base64EncodedFileFormat() = default;
    void setMarkers(std::string begin, std::string end, int headerWidth = 70) {
        begin_ = std::move(begin);
        end_ = std::move(end);
        headerWidth_ = headerWidth;
    }

private:
    std::string begin_;
    std::string end_;
    std::vector<std::pair<std::string, std::string>> headers_;
    int headerWidth_ = 70;
};

}  // namespace quorlin::common
