// A minimal DER (X.690) reader: definite lengths and contents only. Callers check or skip the tag
// bytes themselves. Nothing is read outside the data and no length is trusted before it has been
// checked against what remains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlin::common {

class SimpleASNReader {
public:
    explicit SimpleASNReader(std::vector<std::uint8_t> data);
    explicit SimpleASNReader(std::span<const std::uint8_t> data);

    // The next byte, 0 to 255. IndexOutOfBoundsException at the end of the data.
    int getByte();
    // Reads the next byte (consumed either way); IOException "Assertion failed, next byte value is
    // <read> instead of asserted <expected>" (lower-case hexadecimal) when it differs.
    void assertByte(int expected);
    // A DER length: short form, long form with 1 to 4 length bytes, or 0x80 (read as 0).
    // IndexOutOfBoundsException when the length bytes run past the data or are more than 4.
    std::uint32_t getLength();
    // A length, then a copy of that many bytes; IndexOutOfBoundsException when fewer remain.
    std::vector<std::uint8_t> getData();

    std::size_t position() const noexcept { return offset_; }
    std::size_t remaining() const noexcept { return data_.size() - offset_; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t offset_ = 0;
};

}  // namespace quorlin::common
