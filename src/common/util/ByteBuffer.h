// A fixed-capacity byte buffer with a position, a limit and an optional mark, in the manner of
// the platform byte buffers that the socket engine, the packet codecs and the proxy handshakes
// are written against.
//
//   0 <= mark <= position <= limit <= capacity
//
// Fill mode: bytes are put at the position, the limit is the capacity. flip() turns the buffer to
// drain mode (limit = position, position = 0); the bytes between position and limit are then the
// unconsumed input. compact() moves those bytes to the start and returns to fill mode after them;
// clear() forgets everything (position 0, limit = capacity).
//
// Relative operations use and advance the position; absolute ones (taking an index) leave it as
// it is. Multi-byte values are big-endian. Nothing is ever read or written outside the storage:
// a relative get beyond the limit raises BufferUnderflowException, a relative put beyond it
// BufferOverflowException, an absolute index outside [0, limit) IndexOutOfBoundsException and a
// position, limit or range out of bounds IllegalArgumentException or IndexOutOfBoundsException.
// On any error the buffer is left unchanged. The storage is wiped when the buffer is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/util/Exceptions.h"

namespace quorlin::common {

QUORLIN_DECLARE_ERROR(BufferUnderflowException, RuntimeException)
QUORLIN_DECLARE_ERROR(BufferOverflowException, RuntimeException)
QUORLIN_DECLARE_ERROR(InvalidMarkException, IllegalStateException)

class ByteBuffer {
public:
    // An empty buffer of capacity 0.
    ByteBuffer() = default;
    // A zero-filled buffer of the capacity, in fill mode.
    explicit ByteBuffer(std::size_t capacity);
    static ByteBuffer allocate(std::size_t capacity) { return ByteBuffer(capacity); }
    // A buffer over a copy of the bytes: capacity and limit their size, position 0.
    static ByteBuffer wrap(std::span<const std::uint8_t> data);
    // The same over len bytes from off of data: capacity is data's size, position off, limit off+len.
    static ByteBuffer wrap(std::span<const std::uint8_t> data, std::size_t off, std::size_t len);
    // Takes the vector over as storage (no copy): capacity and limit its size, position 0.
    static ByteBuffer adopt(std::vector<std::uint8_t>&& storage);

    ByteBuffer(const ByteBuffer& o) = default;
    ByteBuffer& operator=(const ByteBuffer& o);
    ByteBuffer(ByteBuffer&& o) noexcept;
    ByteBuffer& operator=(ByteBuffer&& o) noexcept;
    ~ByteBuffer();

    std::size_t capacity() const noexcept { return data_.size(); }
    std::size_t position() const noexcept { return position_; }
    std::size_t limit() const noexcept { return limit_; }
    std::size_t remaining() const noexcept { return limit_ - position_; }
    bool hasRemaining() const noexcept { return position_ < limit_; }

    // Sets the position (must be <= limit); a mark beyond it is discarded.
    ByteBuffer& position(std::size_t newPosition);
    // Sets the limit (must be <= capacity); the position is pulled back to it if beyond, and a
    // mark beyond it is discarded.
    ByteBuffer& limit(std::size_t newLimit);
    ByteBuffer& mark() noexcept;
    // Back to the mark; InvalidMarkException when none is set.
    ByteBuffer& reset();
    // Fill mode, empty: position 0, limit = capacity, mark discarded. The bytes are not erased.
    ByteBuffer& clear() noexcept;
    // Fill -> drain: limit = position, position 0, mark discarded.
    ByteBuffer& flip() noexcept;
    // Position 0, limit unchanged, mark discarded (to read the same bytes again).
    ByteBuffer& rewind() noexcept;
    // Moves the bytes between position and limit to the start, then position = their count and
    // limit = capacity (fill mode after them), mark discarded.
    ByteBuffer& compact() noexcept;
    // Advances the position by n (must not pass the limit): after a direct read into writable()
    // or a direct write from readable().
    ByteBuffer& skip(std::size_t n);

    // Relative single byte.
    std::uint8_t get();
    ByteBuffer& put(std::uint8_t b);
    // Absolute single byte (index < limit).
    std::uint8_t get(std::size_t index) const;
    ByteBuffer& put(std::size_t index, std::uint8_t b);

    // Relative bulk transfer of exactly dst.size() / src.size() bytes, all or nothing.
    ByteBuffer& get(std::span<std::uint8_t> dst);
    ByteBuffer& get(std::uint8_t* dst, std::size_t off, std::size_t len);
    ByteBuffer& put(std::span<const std::uint8_t> src);
    ByteBuffer& put(const std::uint8_t* src, std::size_t off, std::size_t len);
    // Transfers all of src's remaining bytes (src advances too); overflow when they do not fit.
    ByteBuffer& put(ByteBuffer& src);
    // Reads len bytes into a new vector.
    std::vector<std::uint8_t> getBytes(std::size_t len);

    // Big-endian multi-byte values, relative and absolute.
    std::int16_t getShort();
    std::int32_t getInt();
    std::int64_t getLong();
    std::int16_t getShort(std::size_t index) const;
    std::int32_t getInt(std::size_t index) const;
    std::int64_t getLong(std::size_t index) const;
    ByteBuffer& putShort(std::int16_t v);
    ByteBuffer& putInt(std::int32_t v);
    ByteBuffer& putLong(std::int64_t v);
    ByteBuffer& putShort(std::size_t index, std::int16_t v);
    ByteBuffer& putInt(std::size_t index, std::int32_t v);
    ByteBuffer& putLong(std::size_t index, std::int64_t v);

    // The bytes between position and limit, without a copy (valid until the buffer changes size
    // or is moved): in drain mode the unconsumed input, in fill mode the free space.
    std::span<const std::uint8_t> readable() const noexcept;
    std::span<std::uint8_t> writable() noexcept;
    // A copy of the bytes between position and limit; the position does not move.
    std::vector<std::uint8_t> toByteArray() const;
    // The whole backing storage (capacity bytes), for codecs that work at absolute offsets.
    std::uint8_t* array() noexcept { return data_.data(); }
    const std::uint8_t* array() const noexcept { return data_.data(); }

private:
    void checkGet(std::size_t n) const;
    void checkPut(std::size_t n) const;
    void checkIndex(std::size_t index, std::size_t n) const;
    void wipe() noexcept;

    std::vector<std::uint8_t> data_;
    std::size_t position_ = 0;
    std::size_t limit_ = 0;
    static constexpr std::size_t kNoMark = static_cast<std::size_t>(-1);
    std::size_t mark_ = kNoMark;
};

}  // namespace quorlin::common
