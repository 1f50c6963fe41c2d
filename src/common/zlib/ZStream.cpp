#include "common/zlib/ZStream.h"

#include <algorithm>
#include <limits>
#include <string>

namespace quorlin::common::zlib {

namespace {

constexpr std::size_t INITIAL_OUTPUT = 65535;
// zlib counts in 32-bit units; feed and drain in slices no larger than this.
constexpr std::size_t MAX_SLICE = std::numeric_limits<uInt>::max();

std::string describe(const z_stream& strm, int rc) {
    std::string text = strm.msg ? strm.msg : zError(rc);
    return text + " (zlib " + std::to_string(rc) + ")";
}

}  // namespace

Deflater::Deflater(int level) {
    if (level < -1 || level > 9) {
        throw IllegalArgumentException("Invalid compression level " + std::to_string(level));
    }
    const int rc = deflateInit(&strm_, level);
    if (rc != Z_OK) throw ZlibException("deflateInit failed: " + describe(strm_, rc));
}

Deflater::~Deflater() { deflateEnd(&strm_); }

void Deflater::deflateSync(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
    if (out.size() < INITIAL_OUTPUT) out.resize(INITIAL_OUTPUT);
    std::size_t produced = 0;
    std::size_t offset = 0;
    for (;;) {
        const std::size_t inSlice = std::min(input.size() - offset, MAX_SLICE);
        strm_.next_in = const_cast<Bytef*>(input.data() + offset);
        strm_.avail_in = static_cast<uInt>(inSlice);
        const bool last = offset + inSlice == input.size();
        if (produced == out.size()) out.resize(out.size() * 2);
        const std::size_t room = std::min(out.size() - produced, MAX_SLICE);
        strm_.next_out = out.data() + produced;
        strm_.avail_out = static_cast<uInt>(room);
        const int rc = ::deflate(&strm_, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw ZlibException("deflate failed: " + describe(strm_, rc));
        }
        produced += room - strm_.avail_out;
        offset += inSlice - strm_.avail_in;
        // The flush is complete once all input is taken and deflate left room in the output.
        if (last && strm_.avail_in == 0 && strm_.avail_out != 0) break;
    }
    out.resize(produced);
}

Inflater::Inflater() {
    const int rc = inflateInit(&strm_);
    if (rc != Z_OK) throw ZlibException("inflateInit failed: " + describe(strm_, rc));
}

Inflater::~Inflater() { inflateEnd(&strm_); }

void Inflater::inflateSync(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out,
                           std::size_t maxOutput) {
    if (failed_) throw ZlibException("The inflate stream failed earlier");
    const std::size_t initial = std::min(INITIAL_OUTPUT, std::max<std::size_t>(maxOutput, 1));
    if (out.size() < initial) out.resize(initial);
    std::size_t produced = 0;
    std::size_t offset = 0;
    for (;;) {
        const std::size_t inSlice = std::min(input.size() - offset, MAX_SLICE);
        strm_.next_in = const_cast<Bytef*>(input.data() + offset);
        strm_.avail_in = static_cast<uInt>(inSlice);
        if (produced == out.size()) {
            if (out.size() > maxOutput) {
                failed_ = true;
                throw ZlibException("Uncompressed data exceeds " + std::to_string(maxOutput) + " bytes");
            }
            // Grow geometrically, but never more than one byte past the limit: that byte tells
            // an output of exactly maxOutput bytes from a larger one.
            out.resize(std::min(out.size() * 2, maxOutput + 1));
        }
        const std::size_t room = std::min(out.size() - produced, MAX_SLICE);
        strm_.next_out = out.data() + produced;
        strm_.avail_out = static_cast<uInt>(room);
        const int rc = ::inflate(&strm_, Z_SYNC_FLUSH);
        produced += room - strm_.avail_out;
        offset += inSlice - strm_.avail_in;
        if (produced > maxOutput) {
            failed_ = true;
            throw ZlibException("Uncompressed data exceeds " + std::to_string(maxOutput) + " bytes");
        }
        if (rc == Z_STREAM_END) {
            if (offset != input.size()) {
                failed_ = true;
                throw ZlibException("Data after the end of the compressed stream");
            }
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            failed_ = true;
            throw ZlibException("inflate failed: " + describe(strm_, rc));
        }
        // Done once every input byte is taken and inflate stopped short of filling the output
        // (it has nothing more to give until more input arrives).
        if (offset == input.size() && strm_.avail_out != 0) break;
        if (rc == Z_BUF_ERROR && strm_.avail_out != 0) break;  // no progress possible
    }
    out.resize(produced);
}

}  // namespace quorlin::common::zlib
