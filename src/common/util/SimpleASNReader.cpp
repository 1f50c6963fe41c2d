/*
 * Walks DER data with a single forward offset that every read advances. getDataView builds on
 * getLength, which builds on getByte, and getData copies what getDataView returns. A failed read
 * does not rewind the offset.
 */
#include "common/util/SimpleASNReader.h"

#include <string>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {

SimpleASNReader::SimpleASNReader(std::span<const std::uint8_t> data) : data_(data) {}

// This works only while owned_ is declared before data_, since members are initialised in
// declaration order and data_ views owned_.
SimpleASNReader::SimpleASNReader(std::vector<std::uint8_t>&& data) : owned_(std::move(data)), data_(owned_) {}

int SimpleASNReader::getByte() {
    if (offset_ >= data_.size()) {
        throw EOFException("Index " + std::to_string(offset_) + " out of bounds for length " +
                           std::to_string(data_.size()));
    }
    return data_[offset_++];
}

void SimpleASNReader::assertByte(int expected) {
    int b = getByte();
    if (b != expected) {
        throw IOException(text::format("Assertion failed, next byte value is %x instead of asserted %x",
                                       static_cast<unsigned>(b), static_cast<unsigned>(expected)));
    }
}

std::uint32_t SimpleASNReader::getLength() {
    int first = getByte();
    if (first < 0x80) return static_cast<std::uint32_t>(first);
    std::size_t n = static_cast<std::size_t>(first & 0x7f);
    // Four bytes fill the 32-bit result; more would shift high bits out.
    if (n > 4) throw EOFException("DER length of " + std::to_string(n) + " bytes cannot be held in 32 bits");
    std::uint32_t length = 0;
    // Big-endian: 82 01 0a gives n = 2 and (1 << 8) | 10 = 266.
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<std::uint32_t>(getByte());
    return length;
}

std::span<const std::uint8_t> SimpleASNReader::getDataView() {
    std::uint32_t length = getLength();
    // Compared with what remains, not by adding to the offset, so no sum can overflow.
    if (length > remaining()) {
        throw EOFException("DER length " + std::to_string(length) + " exceeds the " + std::to_string(remaining()) +
                           " bytes that remain");
    }
    auto view = data_.subspan(offset_, length);
    offset_ += length;
    return view;
}

std::vector<std::uint8_t> SimpleASNReader::getData() {
    auto view = getDataView();
    return std::vector<std::uint8_t>(view.begin(), view.end());
}

}  // namespace quorlin::common
