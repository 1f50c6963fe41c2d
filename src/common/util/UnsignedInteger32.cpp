/*
 * Does uint32 arithmetic in signed 64-bit integers and leaves the range check to the constructor,
 * so a result below 0 or above 4294967295 raises instead of wrapping.
 */
#include "common/util/UnsignedInteger32.h"

#include "common/util/Exceptions.h"

namespace quorlin::common {

UnsignedInteger32::UnsignedInteger32(std::int64_t value) : value_(value) {
    if (value < MIN_VALUE || value > MAX_VALUE) throw NumberFormatException();
}

UnsignedInteger32 UnsignedInteger32::add(const UnsignedInteger32& x, const UnsignedInteger32& y) {
    return UnsignedInteger32(x.value_ + y.value_);
}

UnsignedInteger32 UnsignedInteger32::add(const UnsignedInteger32& x, std::int64_t y) {
    // Bounding y first keeps the 64-bit sum from overflowing before the constructor can check it.
    // Negative y is allowed: 5 plus -5 gives 0.
    if (y > MAX_VALUE || y < -MAX_VALUE) throw NumberFormatException();
    return UnsignedInteger32(x.value_ + y);
}

UnsignedInteger32 UnsignedInteger32::deduct(const UnsignedInteger32& x, const UnsignedInteger32& y) {
    // 3 minus 5 gives -2, which the constructor refuses.
    return UnsignedInteger32(x.value_ - y.value_);
}

UnsignedInteger32 UnsignedInteger32::deduct(const UnsignedInteger32& x, std::int64_t n) {
    if (n > MAX_VALUE || n < -MAX_VALUE) throw NumberFormatException();
    return UnsignedInteger32(x.value_ - n);
}

}  // namespace quorlin::common
