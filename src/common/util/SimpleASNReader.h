// A minimal DER (X.690) reader: definite lengths and contents only. Callers check or skip the tag
// bytes themselves. Nothing is read outside the data and no length is trusted before it has been
// checked against what remains; data that ends early is an EOFException, as in ByteArrayReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlin::common {

class SimpleASNReader {
public:
    // Reads the bytes in place; the caller keeps them alive while the reader is used.
    explicit SimpleASNReader(std::span<const std::uint8_t> data);
    // Takes the bytes over (for temporaries).
    explicit SimpleASNReader(std::vector<std::uint8_t>&& data);
    SimpleASNReader(const SimpleASNReader&) = delete;
    SimpleASNReader& operator=(const SimpleASNReader&) = delete;

    // The next byte, 0 to 255. EOFException at the end of the data.
    int getByte();
    // Reads the next byte (consumed either way); IOException "Assertion failed, next byte value is
    // <read> instead of asserted <expected>" (lower-case hexadecimal) when it differs.
    void assertByte(int expected);
    // A DER length: short form, long form with 1 to 4 length bytes, or 0x80 (read as 0).
    // EOFException when the length bytes run past the data or are more than 4.
    std::uint32_t getLength();
    // A length, then a copy of that many bytes; EOFException when fewer remain.
    std::vector<std::uint8_t> getData();
    // The same as a view over the reader's bytes, without a copy.
    std::span<const std::uint8_t> getDataView();

    std::size_t position() const noexcept { return offset_; }
    std::size_t remaining() const noexcept { return data_.size() - offset_; }

private:
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> data_;
    std::size_t offset_ = 0;
};

}  // namespace quorlin::common
