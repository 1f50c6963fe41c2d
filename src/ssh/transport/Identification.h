// The identification exchange (RFC 4253 section 4.2): the reader that collects the peer's
// identification line from the byte stream, skipping the lines a server may send before it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlin::common {
class ByteBuffer;
}

namespace quorlin::ssh {

class IdentificationReader {
public:
    // RFC 4253: the identification line is at most 255 bytes, CR LF included.
    static constexpr std::size_t MAX_IDENTIFICATION_LINE = 255;
    // Bounds on the lines a server sends before its identification line.
    static constexpr std::size_t MAX_BANNER_LINE = 8 * 1024;
    static constexpr std::size_t MAX_BANNER_TOTAL = 64 * 1024;

    // Takes bytes from the buffer until an "SSH-" line is complete (its LF consumed) and answers
    // true; bytes after that LF stay in the buffer. Answers false when every byte was used and
    // the line is still incomplete. Lines before it that do not begin with "SSH-" are dropped.
    // A line beyond the bounds raises IOException before more of it is kept.
    bool read(common::ByteBuffer& in);

    // The identification line without its LF (a CR before the LF is kept).
    const std::string& line() const { return line_; }
    // True once read() has answered true.
    bool complete() const { return complete_; }
    // Whether any byte has come from the peer.
    bool receivedAny() const { return receivedAny_; }
    // The first line the peer sent that was not its identification (the start of it, at most
    // SAMPLE_LINE bytes), or the incomplete line so far when it sent none: what a peer that closes
    // without an identification said instead, for the error that reports it.
    std::string otherText() const { return firstOther_.empty() ? line_.substr(0, SAMPLE_LINE) : firstOther_; }
    static constexpr std::size_t SAMPLE_LINE = 120;

    // True for the protocol versions the transport speaks: "SSH-2.0-" and "SSH-1.99-".
    static bool isSupportedVersion(std::string_view line);
    // The line for log output: trimmed, with control characters and bytes that are no UTF-8 shown
    // as escapes (text::escapeControls, the helper for every text of the peer in a log line).
    static std::string printable(std::string_view text);
    // The line without a final LF and the CR before it (RFC 4253: V_C and V_S exclude CR and LF
    // and nothing else, so a trailing blank stays).
    static std::string withoutLineEnd(std::string_view line);

private:
    std::string line_;
    std::string firstOther_;
    bool receivedAny_ = false;
    std::size_t bannerBytes_ = 0;
    bool complete_ = false;
};

}  // namespace quorlin::ssh
