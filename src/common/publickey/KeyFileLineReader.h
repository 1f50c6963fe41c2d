// Reads the lines of a text key file one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/util/Text.h"

namespace quorlin::common {

// Lines of the text, each ending at LF, CR or CR LF; the end of the input ends the last line.
class KeyFileLineReader {
public:
    explicit KeyFileLineReader(std::string_view text) : text_(text) {}
    explicit KeyFileLineReader(std::span<const std::uint8_t> bytes)
        : text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

    std::optional<std::string> next() {
        if (pos_ >= text_.size()) return std::nullopt;
        std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
        std::string line(text_.substr(start, pos_ - start));
        if (pos_ < text_.size()) {
            if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
            ++pos_;
        }
        return line;
    }

    std::optional<std::string> nextTrimmed() {
        auto line = next();
        if (line) return text::trim(*line);
        return line;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace quorlin::common
