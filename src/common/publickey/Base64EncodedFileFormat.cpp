/*
 * Turns a binary key blob into marker-framed Base64 text and back, using the markers and header
 * width given to setMarkers. Reading makes one pass in three steps: skip to the begin marker, take
 * headers until a line has no ": ", then join Base64 lines up to the end marker. Headers that were
 * read land in the list that formatKey writes, so one object carries them from input to output.
 */
#include "common/publickey/Base64EncodedFileFormat.h"

#include <string_view>

#include "common/publickey/KeyFileLineReader.h"
#include "common/util/Base64.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Cuts a logical header line into pieces of at most `width` characters, never inside a UTF-8
// sequence.
std::vector<std::string> cutLine(const std::string& line, int width) {
    std::vector<std::string> pieces;
    std::string piece;
    int count = 0;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(line[i]);
        // The lead byte of a UTF-8 sequence tells its length, so a sequence counts as one
        // character and moves as one unit.
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        // A sequence cut off by the end of the line is shortened to the bytes left, which keeps
        // the index within the line.
        if (i + len > line.size()) len = line.size() - i;
        // The cut waits until another character is due. With a width of 70, a line of 70
        // characters gives one piece and a line of 71 gives pieces of 70 and 1, so no empty piece
        // follows a full one.
        if (count == width) {
            pieces.push_back(std::move(piece));
            piece.clear();
            count = 0;
        }
        piece.append(line, i, len);
        ++count;
        i += len;
    }
    pieces.push_back(std::move(piece));
    return pieces;
}

}  // namespace

bool Base64EncodedFileFormat::isFormatted(std::span<const std::uint8_t> formattedKey, const std::string& begin,
                                          const std::string& end) {
    auto text = asText(formattedKey);
    auto endPos = text.find(end);
    return text.find(begin) != std::string_view::npos && endPos != std::string_view::npos && endPos >= 1;
}

std::vector<std::uint8_t> Base64EncodedFileFormat::getKeyBlob(std::span<const std::uint8_t> formattedKey) {
    KeyFileLineReader reader(asText(formattedKey));
    const auto incorrect = [] { return IOException("Incorrect file format!"); };

    for (;;) {
        auto line = reader.nextTrimmed();
        if (!line) throw incorrect();
        if (text::endsWith(*line, begin_)) break;
    }

    std::string body;
    for (;;) {
        auto line = reader.nextTrimmed();
        if (!line) throw incorrect();
        auto colon = line->find(": ");
        // The first line without a name and ": " already belongs to the body. It has been taken
        // from the reader, so it is kept here before the loop ends.
        if (colon == std::string::npos || colon == 0) {
            body += *line;
            break;
        }
        std::string joined = *line;
        // "Comment: ab\" followed by "cd" becomes "Comment: abcd"; the loop goes on while the
        // joined text still ends in a backslash.
        while (!joined.empty() && joined.back() == '\\') {
            joined.pop_back();
            auto more = reader.nextTrimmed();
            if (!more) throw incorrect();
            joined += *more;
        }
        // Joining changes only the end of the text, so the separator found in the first line is
        // still there; the value starts two characters after it.
        auto sep = joined.find(": ");
        setHeaderValue(joined.substr(0, sep), joined.substr(sep + 2));
    }

    for (;;) {
        auto line = reader.nextTrimmed();
        if (!line) throw IOException("Invalid file format!");
        if (text::endsWith(*line, end_)) break;
        body += *line;
    }

    auto blob = Base64::decode(body);
    if (!blob) throw IOException("Invalid Base64 data in key file");
    return std::move(*blob);
}

std::vector<std::uint8_t> Base64EncodedFileFormat::formatKey(std::span<const std::uint8_t> keyblob) const {
    std::string out = begin_ + "\n";
    for (const auto& [name, value] : headers_) {
        auto pieces = cutLine(name + ": " + value, headerWidth_);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            out += pieces[i];
            // Each piece but the last ends in the backslash that getKeyBlob joins on.
            if (i + 1 < pieces.size()) out += '\\';
            out += '\n';
        }
    }
    out += Base64::encodeBytes(keyblob, false);
    out += '\n';
    out += end_;
    out += '\n';
    return {out.begin(), out.end()};
}

std::optional<std::string> Base64EncodedFileFormat::getHeaderValue(const std::string& name) const {
    for (const auto& [n, v] : headers_)
        if (n == name) return v;
    return std::nullopt;
}

void Base64EncodedFileFormat::setHeaderValue(const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers_) {
        if (n == name) {
            v = value;
            return;
        }
    }
    headers_.emplace_back(name, value);
}

}  // namespace quorlin::common
