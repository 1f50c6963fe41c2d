/*
 * Builds a 64-bit unsigned value from bytes, a signed integer or a BigInteger, and turns it back
 * into bytes or a BigInteger. The public constructors check the range before they fill value_,
 * which starts at 0; fromUnsigned needs no check because its argument cannot be out of range.
 * Bytes go most significant first.
 */
#include "common/util/UnsignedInteger64.h"

#include "common/util/Exceptions.h"

namespace quorlin::common {

UnsignedInteger64::UnsignedInteger64(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) ++i;
    // Leading zeros are not counted, so nine bytes starting with 00 pass. The bytes 00 01 02 give
    // 1 * 256 + 2 = 258.
    if (bytes.size() - i > 8) throw NumberFormatException();
    for (; i < bytes.size(); ++i) value_ = (value_ << 8) | bytes[i];
}

UnsignedInteger64::UnsignedInteger64(std::int64_t value) {
    if (value < 0) throw NumberFormatException();
    value_ = static_cast<std::uint64_t>(value);
}

UnsignedInteger64::UnsignedInteger64(const BigInteger& value) {
    if (value.isNegative() || value.bitLength() > 64) throw NumberFormatException();
    auto b = value.toUnsigned();
    for (auto x : b) value_ = (value_ << 8) | x;
}

UnsignedInteger64 UnsignedInteger64::fromUnsigned(std::uint64_t value) {
    UnsignedInteger64 r;
    r.value_ = value;
    return r;
}

const UnsignedInteger64& UnsignedInteger64::zero() {
    static const UnsignedInteger64 z = fromUnsigned(0);
    return z;
}

const UnsignedInteger64& UnsignedInteger64::one() {
    static const UnsignedInteger64 o = fromUnsigned(1);
    return o;
}

BigInteger UnsignedInteger64::bigIntegerValue() const {
    auto b = toByteArray();
    return BigInteger::fromUnsigned(b);
}

std::array<std::uint8_t, 8> UnsignedInteger64::toByteArray() const {
    std::array<std::uint8_t, 8> out{};
    // The shift falls from 56 to 0, so the result has a fixed width: 258 becomes six zero bytes,
    // then 01 02.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value_ >> (56 - 8 * i));
    return out;
}

}  // namespace quorlin::common
