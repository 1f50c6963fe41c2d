/*
 * Implements the two compression methods behind one range check: the plain one copies the bytes,
 * the zlib one runs them through a stream that persists from call to call. For zlib, init must
 * have made the stream for a direction before that direction is used, and payloads must be
 * processed in stream order, because later ones may refer back to earlier data. Each result is a
 * fresh vector, so the internal buffers can be reused by the next call.
 */
#include <string>

#include "common/ssh/compression/NoneCompression.h"
#include "common/ssh/compression/ZLibCompression.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

namespace {

std::span<const std::uint8_t> range(std::span<const std::uint8_t> data, std::size_t start,
                                    std::size_t length) {
    // Comparing length with the space left avoids start + length, which could wrap around. With 10
    // bytes and start 4, length 6 passes and 7 throws; start 10 with length 0 is a valid empty
    // range.
    if (start > data.size() || length > data.size() - start) {
        throw IndexOutOfBoundsException("Range " + std::to_string(start) + "+" + std::to_string(length) +
                                        " exceeds " + std::to_string(data.size()) + " bytes");
    }
    return data.subspan(start, length);
}

}  // namespace

std::vector<std::uint8_t> NoneCompression::compress(std::span<const std::uint8_t> data,
                                                    std::size_t start, std::size_t length) {
    const auto r = range(data, start, length);
    return {r.begin(), r.end()};
}

std::vector<std::uint8_t> NoneCompression::uncompress(std::span<const std::uint8_t> data,
                                                      std::size_t start, std::size_t length) {
    return compress(data, start, length);
}

ZLibCompression::ZLibCompression() : compressBuffer_(65535), uncompressBuffer_(65535) {}

ZLibCompression::~ZLibCompression() = default;

void ZLibCompression::init(int mode, int level) {
    if (mode == DEFLATER) {
        // A repeated init replaces the stream and its history, so the peer has to restart its
        // inflater at the same point in the data.
        deflater_ = std::make_unique<zlib::Deflater>(level);
    } else if (mode == INFLATER) {
        inflater_ = std::make_unique<zlib::Inflater>();
    }
}

std::vector<std::uint8_t> ZLibCompression::compress(std::span<const std::uint8_t> data,
                                                    std::size_t start, std::size_t length) {
    if (!deflater_) throw IllegalStateException("zlib compression is not initialised for deflating");
    deflater_->deflateSync(range(data, start, length), compressBuffer_);
    std::vector<std::uint8_t> out(compressBuffer_.begin(), compressBuffer_.end());
    // The copy in out is already made, so the buffer can go. The threshold is 262140 bytes of
    // capacity; below it the memory is kept for the next payload.
    if (compressBuffer_.capacity() > 4 * 65535) {
        compressBuffer_.clear();
        compressBuffer_.shrink_to_fit();  // a large payload does not pin its buffer for good
    }
    return out;
}

std::vector<std::uint8_t> ZLibCompression::uncompress(std::span<const std::uint8_t> data,
                                                      std::size_t start, std::size_t length) {
    if (!inflater_) throw IllegalStateException("zlib compression is not initialised for inflating");
    try {
        // Only ZlibException is translated below; an exception from the range check keeps its own
        // type.
        inflater_->inflateSync(range(data, start, length), uncompressBuffer_, maximumPayload_);
    } catch (const zlib::ZlibException&) {
        throw IOException("Failed to uncompress.", std::current_exception());
    }
    return {uncompressBuffer_.begin(), uncompressBuffer_.end()};
}

}  // namespace quorlin::common
