/*
 * Appends DER pieces to one growing buffer in call order; nested structures have to be built
 * first, because a length is written before its contents.
 */
#include "common/util/SimpleASNWriter.h"

#include "common/util/Exceptions.h"

namespace quorlin::common {

SimpleASNWriter::SimpleASNWriter() : out_(32) {}

void SimpleASNWriter::writeByte(int b) { out_.write(b & 0xff); }

void SimpleASNWriter::writeLength(std::size_t length) {
    if (length > 0xffffffffu) throw IllegalArgumentException("DER length beyond 32 bits");
    int n;
    if (length < 0x80) {
        out_.write(static_cast<int>(length));
        return;
    } else if (length < 0x100) {
        n = 1;
    } else if (length < 0x10000) {
        n = 2;
    } else if (length < 0x1000000) {
        n = 3;
    } else {
        n = 4;
    }
    // The first byte carries the count of length bytes, then they follow highest first: 300 is
    // 0x12c, so n = 2 and the output is 82 01 2c.
    out_.write(0x80 | n);
    for (int i = n - 1; i >= 0; --i) out_.write(static_cast<int>((length >> (8 * i)) & 0xff));
}

void SimpleASNWriter::writeData(std::span<const std::uint8_t> data) {
    writeLength(data.size());
    out_.write(data);
}

std::vector<std::uint8_t> SimpleASNWriter::toByteArray() const { return out_.toByteArray(); }

}  // namespace quorlin::common
