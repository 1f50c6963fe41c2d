#include "common/util/SimpleASNReader.h"

#include <string>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {

SimpleASNReader::SimpleASNReader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

SimpleASNReader::SimpleASNReader(std::span<const std::uint8_t> data) : data_(data.begin(), data.end()) {}

int SimpleASNReader::getByte() {
    if (offset_ >= data_.size()) {
        throw IndexOutOfBoundsException("Index " + std::to_string(offset_) + " out of bounds for length " +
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
    if (n > 4) {
        throw IndexOutOfBoundsException("DER length of " + std::to_string(n) + " bytes cannot be held in 32 bits");
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<std::uint32_t>(getByte());
    return length;
}

std::vector<std::uint8_t> SimpleASNReader::getData() {
    std::uint32_t length = getLength();
    if (length > remaining()) {
        throw IndexOutOfBoundsException("DER length " + std::to_string(length) + " exceeds the " +
                                        std::to_string(remaining()) + " bytes that remain");
    }
    auto begin = data_.begin() + static_cast<std::ptrdiff_t>(offset_);
    std::vector<std::uint8_t> out(begin, begin + static_cast<std::ptrdiff_t>(length));
    offset_ += length;
    return out;
}

}  // namespace quorlin::common
