// RFC 4251 uint64 as an immutable, range-checked value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/util/BigInteger.h"

namespace quorlin::common {

class UnsignedInteger64 {
public:
    // Unsigned big-endian bytes (empty is 0); more than 64 significant bits raise NumberFormatException.
    explicit UnsignedInteger64(std::span<const std::uint8_t> bytes);
    // Non-negative values only; a negative one raises NumberFormatException.
    explicit UnsignedInteger64(std::int64_t value);
    // From a BigInteger in 0..2^64-1.
    explicit UnsignedInteger64(const BigInteger& value);
    static UnsignedInteger64 fromUnsigned(std::uint64_t value);

    static const UnsignedInteger64& zero();
    static const UnsignedInteger64& one();

    // Low 64 bits as signed (2^64-1 gives -1).
    std::int64_t longValue() const { return static_cast<std::int64_t>(value_); }
    std::uint64_t unsignedValue() const { return value_; }
    BigInteger bigIntegerValue() const;
    std::array<std::uint8_t, 8> toByteArray() const;
    std::string toString() const { return std::to_string(value_); }
    bool operator==(const UnsignedInteger64& o) const { return value_ == o.value_; }
    std::size_t hashCode() const { return std::hash<std::uint64_t>()(value_); }

private:
    UnsignedInteger64() = default;
    std::uint64_t value_ = 0;
};

}  // namespace quorlin::common

template <>
struct std::hash<quorlin::common::UnsignedInteger64> {
    std::size_t operator()(const quorlin::common::UnsignedInteger64& v) const { return v.hashCode(); }
};
