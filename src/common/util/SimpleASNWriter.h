// A minimal DER (X.690) writer: callers write tag bytes, the writer adds definite lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/util/ByteArrayWriter.h"

namespace quorlin::common {

class SimpleASNWriter {
public:
    SimpleASNWriter();

    // Appends the low 8 bits of b (tags).
    void writeByte(int b);
    // Appends a DER length: one byte below 0x80, else 0x81 to 0x84 and 1 to 4 big-endian bytes.
    // IllegalArgumentException beyond 32 bits.
    void writeLength(std::size_t length);
    // The DER length of the bytes, then the bytes.
    void writeData(std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> toByteArray() const;

private:
    ByteArrayWriter out_;
};

}  // namespace quorlin::common
