/*
 * Picks the peer's identification line out of a byte stream that may arrive in pieces of whatever
 * size. The partial line and the count of earlier bytes are kept between calls, so read() resumes
 * where the last buffer ended. Size limits are tested as bytes arrive, which bounds memory even
 * when no LF comes. The static helpers then judge, trim or print the finished line.
 */
#include <string>

#include "common/util/ByteBuffer.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "ssh/transport/Identification.h"

namespace quorlin::ssh {

namespace {
bool startsWithSsh(const std::string& s) { return s.size() >= 4 && s.compare(0, 4, "SSH-") == 0; }
// Whether the bytes so far could still become an "SSH-" line.
bool mayBecomeSsh(const std::string& s) {
    // "SS" or an empty line may still become "SSH-", while "SX" may not. Four bytes or more are
    // left to startsWithSsh.
    static const std::string prefix = "SSH-";
    return s.size() < 4 && prefix.compare(0, s.size(), s) == 0;
}
}  // namespace

bool IdentificationReader::read(common::ByteBuffer& in) {
    if (complete_) return true;
    if (in.hasRemaining()) receivedAny_ = true;
    while (in.hasRemaining()) {
        const auto b = static_cast<char>(in.get());
        if (b != '\n') {
            line_.push_back(b);
            // With 254 bytes kept and the LF to come, the line is exactly 255 and passes; one more
            // byte before the LF raises the error.
            if (startsWithSsh(line_)) {
                // The LF still to come counts as well.
                if (line_.size() + 1 > MAX_IDENTIFICATION_LINE)
                    throw common::IOException("Remote identification line is longer than " +
                                              std::to_string(MAX_IDENTIFICATION_LINE) + " bytes");
            } else if (!mayBecomeSsh(line_)) {
                if (line_.size() > MAX_BANNER_LINE)
                    throw common::IOException("Remote sent a line longer than " + std::to_string(MAX_BANNER_LINE) +
                                              " bytes before its identification");
                // Tested while the line is still growing: after 60000 earlier bytes, a line
                // reaching 5537 bytes makes 65537 and is refused, though it is well below
                // MAX_BANNER_LINE.
                if (bannerBytes_ + line_.size() > MAX_BANNER_TOTAL)
                    throw common::IOException("Remote sent more than " + std::to_string(MAX_BANNER_TOTAL) +
                                              " bytes before its identification");
            }
            continue;
        }
        if (startsWithSsh(line_)) {
            complete_ = true;
            return true;
        }
        // A blank line leaves firstOther_ empty, so the sample comes from the first line that has
        // text.
        if (firstOther_.empty()) firstOther_ = withoutLineEnd(line_.substr(0, SAMPLE_LINE));
        // The LF is counted too, so empty lines also use up the total and cannot be sent without
        // end.
        bannerBytes_ += line_.size() + 1;
        if (bannerBytes_ > MAX_BANNER_TOTAL)
            throw common::IOException("Remote sent more than " + std::to_string(MAX_BANNER_TOTAL) +
                                      " bytes before its identification");
        line_.clear();
    }
    return false;
}

bool IdentificationReader::isSupportedVersion(std::string_view line) {
    return line.starts_with("SSH-2.0-") || line.starts_with("SSH-1.99-");
}

std::string IdentificationReader::withoutLineEnd(std::string_view line) {
    // The LF has to go first, or the CR before it would not be at the end.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

std::string IdentificationReader::printable(std::string_view text) {
    return common::text::escapeControls(common::text::trim(text));
}

}  // namespace quorlin::ssh
