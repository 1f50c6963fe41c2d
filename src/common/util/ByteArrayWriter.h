// Builder of the SSH-2 data types (RFC 4251 section 5). The buffer starts at 32 bytes and at
// least doubles when it grows; its content is wiped when the writer is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/BigInteger.h"
#include "common/util/UnsignedInteger32.h"
#include "common/util/UnsignedInteger64.h"

namespace quorlin::common {

class ByteArrayWriter {
public:
    ByteArrayWriter();
    explicit ByteArrayWriter(std::size_t initialCapacity);
    ByteArrayWriter(const ByteArrayWriter&) = delete;
    ByteArrayWriter& operator=(const ByteArrayWriter&) = delete;
    // The moved-from writer is left empty and can be written again.
    ByteArrayWriter(ByteArrayWriter&& other) noexcept;
    ~ByteArrayWriter();

    void write(int b);
    void write(std::span<const std::uint8_t> data);
    void write(const std::uint8_t* data, std::size_t off, std::size_t len);
    std::size_t size() const { return count_; }
    std::size_t capacity() const { return buf_.size(); }
    std::vector<std::uint8_t> toByteArray() const;
    // The bytes written so far, without a copy (valid until the next write).
    std::span<const std::uint8_t> view() const { return std::span<const std::uint8_t>(buf_.data(), count_); }
    // Forgets the content (wiping it) and starts again.
    void reset();

    void writeBoolean(bool value);
    // Low 32 bits, big-endian; no range check.
    void writeInt(std::int64_t value);
    void writeUINT32(const UnsignedInteger32& value);
    void writeUINT64(const UnsignedInteger64& value);
    void writeUINT64(std::uint64_t value);
    // Strings (and texts) of 4 GiB or more do not fit the uint32 length field: they are refused
    // with an IOException before anything is written.
    void writeBinaryString(std::span<const std::uint8_t> data);
    void writeBinaryString(const std::uint8_t* data, std::size_t off, std::size_t len);
    void writeString(std::string_view text);
    void writeString(std::string_view text, const std::string& charset);
    void writeBigInteger(const BigInteger& value);

    static std::vector<std::uint8_t> stripLeadingZeros(std::span<const std::uint8_t> data);

private:
    void ensure(std::size_t extra);
    std::vector<std::uint8_t> buf_;
    std::size_t count_ = 0;
};

}  // namespace quorlin::common
