/*
 * Reads and writes bytes in one vector through a position, a limit and a mark. Relative calls
 * check the bounds first, then touch the storage, then advance the position, so a refused call
 * changes nothing; absolute calls check against the limit and leave the position alone. Shorts,
 * ints and longs share two templates that handle the byte order. Code that uses the storage
 * directly through writable() or readable() has to call skip() afterwards, since neither span
 * moves the position.
 */
#include "common/util/ByteBuffer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <utility>

namespace quorlin::common {

ByteBuffer::ByteBuffer(std::size_t capacity) : data_(capacity, 0), position_(0), limit_(capacity) {}

ByteBuffer ByteBuffer::wrap(std::span<const std::uint8_t> data) {
    return adopt(std::vector<std::uint8_t>(data.begin(), data.end()));
}

ByteBuffer ByteBuffer::wrap(std::span<const std::uint8_t> data, std::size_t off, std::size_t len) {
    // Comparing len with what is left after off avoids computing off + len, which could wrap
    // around. For 10 bytes, off 6 with len 4 passes and len 5 is refused; off 10 with len 0 is a
    // valid empty range.
    if (off > data.size() || len > data.size() - off) {
        throw IndexOutOfBoundsException("Range [" + std::to_string(off) + ", " + std::to_string(off) + " + " +
                                        std::to_string(len) + ") out of bounds for length " +
                                        std::to_string(data.size()));
    }
    // All of data is copied, not just the range, so index 0 still means data[0] and clear() can
    // widen the window to the whole.
    ByteBuffer b = wrap(data);
    b.position_ = off;
    b.limit_ = off + len;
    return b;
}

ByteBuffer ByteBuffer::adopt(std::vector<std::uint8_t>&& storage) {
    ByteBuffer b;
    b.data_ = std::move(storage);
    b.limit_ = b.data_.size();
    return b;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& o) {
    // Without this test a self-assignment would wipe the very bytes it is about to copy.
    if (this != &o) {
        wipe();
        data_ = o.data_;
        position_ = o.position_;
        limit_ = o.limit_;
        mark_ = o.mark_;
    }
    return *this;
}

ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : data_(std::move(o.data_)), position_(o.position_), limit_(o.limit_), mark_(o.mark_) {
    o.data_.clear();
    // The indices go back to zero together with the storage: a stale limit would let checkGet()
    // pass on a buffer that has no bytes left.
    o.position_ = o.limit_ = 0;
    o.mark_ = kNoMark;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
        // Has to come before the move, which gives up the old block while its bytes could no
        // longer be reached.
        wipe();
        data_ = std::move(o.data_);
        position_ = o.position_;
        limit_ = o.limit_;
        mark_ = o.mark_;
        o.data_.clear();
        o.position_ = o.limit_ = 0;
        o.mark_ = kNoMark;
    }
    return *this;
}

ByteBuffer::~ByteBuffer() { wipe(); }

void ByteBuffer::wipe() noexcept {
    // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is not.
    // The size is the full capacity, so bytes beyond the limit are covered too.
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
}

ByteBuffer& ByteBuffer::position(std::size_t newPosition) {
    if (newPosition > limit_) {
        throw IllegalArgumentException("newPosition > limit: (" + std::to_string(newPosition) + " > " +
                                       std::to_string(limit_) + ")");
    }
    position_ = newPosition;
    // A mark equal to the new position survives: with the mark at 4, position(4) keeps it and
    // position(3) drops it, so reset() never moves forward.
    if (mark_ != kNoMark && mark_ > position_) mark_ = kNoMark;
    return *this;
}

ByteBuffer& ByteBuffer::limit(std::size_t newLimit) {
    if (newLimit > capacity()) {
        throw IllegalArgumentException("newLimit > capacity: (" + std::to_string(newLimit) + " > " +
                                       std::to_string(capacity()) + ")");
    }
    limit_ = newLimit;
    // With position 8 and mark 6, limit(7) gives position 7 and keeps the mark, while limit(5)
    // gives position 5 and drops it.
    if (position_ > limit_) position_ = limit_;
    if (mark_ != kNoMark && mark_ > limit_) mark_ = kNoMark;
    return *this;
}

ByteBuffer& ByteBuffer::mark() noexcept {
    mark_ = position_;
    return *this;
}

ByteBuffer& ByteBuffer::reset() {
    if (mark_ == kNoMark) throw InvalidMarkException();
    position_ = mark_;
    return *this;
}

ByteBuffer& ByteBuffer::clear() noexcept {
    position_ = 0;
    limit_ = capacity();
    mark_ = kNoMark;
    return *this;
}

ByteBuffer& ByteBuffer::flip() noexcept {
    // The limit must take the old position before that is zeroed. After 5 bytes put into a new
    // buffer the limit is 5; a second flip() with nothing read in between would make it 0 and hide
    // them.
    limit_ = position_;
    position_ = 0;
    mark_ = kNoMark;
    return *this;
}

ByteBuffer& ByteBuffer::rewind() noexcept {
    position_ = 0;
    mark_ = kNoMark;
    return *this;
}

ByteBuffer& ByteBuffer::compact() noexcept {
    std::size_t n = remaining();
    // The two ranges overlap when n exceeds the position, hence memmove. With position 3 and limit
    // 10, 7 bytes move to offset 0 and the position becomes 7.
    if (n > 0 && position_ > 0) std::memmove(data_.data(), data_.data() + position_, n);
    position_ = n;
    limit_ = capacity();
    mark_ = kNoMark;
    return *this;
}

ByteBuffer& ByteBuffer::skip(std::size_t n) {
    checkGet(n);
    position_ += n;
    return *this;
}

void ByteBuffer::checkGet(std::size_t n) const {
    if (n > remaining()) throw BufferUnderflowException();
}

void ByteBuffer::checkPut(std::size_t n) const {
    if (n > remaining()) throw BufferOverflowException();
}

void ByteBuffer::checkIndex(std::size_t index, std::size_t n) const {
    // The first test keeps limit_ - index from wrapping below zero. With limit 10, a four-byte
    // access passes at index 6 and is refused at 7, where only 3 bytes are left.
    if (index >= limit_ || n > limit_ - index) {
        throw IndexOutOfBoundsException("Index " + std::to_string(index) + " out of bounds for length " +
                                        std::to_string(limit_));
    }
}

std::uint8_t ByteBuffer::get() {
    checkGet(1);
    return data_[position_++];
}

ByteBuffer& ByteBuffer::put(std::uint8_t b) {
    checkPut(1);
    data_[position_++] = b;
    return *this;
}

std::uint8_t ByteBuffer::get(std::size_t index) const {
    checkIndex(index, 1);
    return data_[index];
}

ByteBuffer& ByteBuffer::put(std::size_t index, std::uint8_t b) {
    checkIndex(index, 1);
    data_[index] = b;
    return *this;
}

ByteBuffer& ByteBuffer::get(std::span<std::uint8_t> dst) {
    checkGet(dst.size());
    // An empty span may carry a null pointer, which memcpy must not be given even for length 0.
    if (!dst.empty()) std::memcpy(dst.data(), data_.data() + position_, dst.size());
    position_ += dst.size();
    return *this;
}

ByteBuffer& ByteBuffer::get(std::uint8_t* dst, std::size_t off, std::size_t len) {
    return get(std::span<std::uint8_t>(dst + off, len));
}

ByteBuffer& ByteBuffer::put(std::span<const std::uint8_t> src) {
    checkPut(src.size());
    // memmove: src may be a view into this very buffer.
    if (!src.empty()) std::memmove(data_.data() + position_, src.data(), src.size());
    position_ += src.size();
    return *this;
}

ByteBuffer& ByteBuffer::put(const std::uint8_t* src, std::size_t off, std::size_t len) {
    return put(std::span<const std::uint8_t>(src + off, len));
}

ByteBuffer& ByteBuffer::put(ByteBuffer& src) {
    // Both sides would share one position, which would then be advanced twice.
    if (&src == this) throw IllegalArgumentException("The source buffer is this buffer");
    std::size_t n = src.remaining();
    checkPut(n);
    put(src.readable());
    // Reached only after the copy has succeeded, so an overflow leaves src unread.
    src.position_ += n;
    return *this;
}

std::vector<std::uint8_t> ByteBuffer::getBytes(std::size_t len) {
    // Checked before the vector is allocated, so an oversized len cannot cause a large allocation.
    checkGet(len);
    std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                                  data_.begin() + static_cast<std::ptrdiff_t>(position_ + len));
    position_ += len;
    return out;
}

namespace {
template <typename T>
T loadBig(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // The first byte ends up highest: FF FE becomes 65534, which the cast to a 16-bit type turns
    // into -2.
    for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | p[i];
    return static_cast<T>(v);
}
template <typename T>
void storeBig(std::uint8_t* p, T value) {
    // Widening a negative value fills the upper bytes with its sign, but only the lowest sizeof(T)
    // bytes are stored, last one first: -2 as a short gives FF FE.
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = sizeof(T); i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}
}  // namespace

std::int16_t ByteBuffer::getShort() {
    checkGet(2);
    auto v = loadBig<std::int16_t>(data_.data() + position_);
    position_ += 2;
    return v;
}
std::int32_t ByteBuffer::getInt() {
    checkGet(4);
    auto v = loadBig<std::int32_t>(data_.data() + position_);
    position_ += 4;
    return v;
}
std::int64_t ByteBuffer::getLong() {
    checkGet(8);
    auto v = loadBig<std::int64_t>(data_.data() + position_);
    position_ += 8;
    return v;
}
std::int16_t ByteBuffer::getShort(std::size_t index) const {
    checkIndex(index, 2);
    return loadBig<std::int16_t>(data_.data() + index);
}
std::int32_t ByteBuffer::getInt(std::size_t index) const {
    checkIndex(index, 4);
    return loadBig<std::int32_t>(data_.data() + index);
}
std::int64_t ByteBuffer::getLong(std::size_t index) const {
    checkIndex(index, 8);
    return loadBig<std::int64_t>(data_.data() + index);
}
ByteBuffer& ByteBuffer::putShort(std::int16_t v) {
    checkPut(2);
    // The type of v decides how many bytes are stored, so it has to match the 2 that is checked
    // and added.
    storeBig(data_.data() + position_, v);
    position_ += 2;
    return *this;
}
ByteBuffer& ByteBuffer::putInt(std::int32_t v) {
    checkPut(4);
    storeBig(data_.data() + position_, v);
    position_ += 4;
    return *this;
}
ByteBuffer& ByteBuffer::putLong(std::int64_t v) {
    checkPut(8);
    storeBig(data_.data() + position_, v);
    position_ += 8;
    return *this;
}
ByteBuffer& ByteBuffer::putShort(std::size_t index, std::int16_t v) {
    checkIndex(index, 2);
    storeBig(data_.data() + index, v);
    return *this;
}
// A field can be reserved with a relative putInt() and filled in here later, while its four bytes
// still lie below the limit.
ByteBuffer& ByteBuffer::putInt(std::size_t index, std::int32_t v) {
    checkIndex(index, 4);
    storeBig(data_.data() + index, v);
    return *this;
}
ByteBuffer& ByteBuffer::putLong(std::size_t index, std::int64_t v) {
    checkIndex(index, 8);
    storeBig(data_.data() + index, v);
    return *this;
}

std::span<const std::uint8_t> ByteBuffer::readable() const noexcept {
    return std::span<const std::uint8_t>(data_.data() + position_, limit_ - position_);
}

std::span<std::uint8_t> ByteBuffer::writable() noexcept {
    // Bytes written through this span count only after skip(); without it flip() would set the
    // limit to the old position and leave them out.
    return std::span<std::uint8_t>(data_.data() + position_, limit_ - position_);
}

std::vector<std::uint8_t> ByteBuffer::toByteArray() const {
    auto r = readable();
    return std::vector<std::uint8_t>(r.begin(), r.end());
}

}  // namespace quorlin::common
