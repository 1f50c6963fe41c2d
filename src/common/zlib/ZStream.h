// Deflate and inflate streams over zlib (with the zlib header and check value) that live across
// many calls, each call ending on a sync flush. Output buffers grow as needed, up to a limit for
// inflation, so that a result is never cut short and a small input cannot expand without bound.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/util/Exceptions.h"

namespace quorlin::common::zlib {

// A zlib stream error (corrupt data, output over its limit, zlib out of memory).
QUORLIN_DECLARE_ERROR(ZlibException, IOException)

class Deflater {
public:
    // level: 0..9 or -1 for zlib's default; anything else raises IllegalArgumentException.
    explicit Deflater(int level);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses input and sync-flushes the stream; out receives all the bytes produced (it is
    // resized to exactly that length). The first call's output begins with the zlib header.
    void deflateSync(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

private:
    z_stream strm_{};
};

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Feeds input to the stream; out receives every byte it yields (resized to exactly that).
    // Corrupt data, data after the end of the stream, or more than maxOutput bytes of output
    // raise ZlibException; the stream is unusable afterwards.
    void inflateSync(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out,
                     std::size_t maxOutput);

private:
    z_stream strm_{};
    bool failed_ = false;
};

}  // namespace quorlin::common::zlib
