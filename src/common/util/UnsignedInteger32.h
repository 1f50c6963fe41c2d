// RFC 4251 uint32 as an immutable, range-checked value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quorlin::common {

class UnsignedInteger32 {
public:
    static constexpr std::int64_t MAX_VALUE = 4294967295LL;
    static constexpr std::int64_t MIN_VALUE = 0;

    // Raises NumberFormatException (no message) outside 0..4294967295.
    explicit UnsignedInteger32(std::int64_t value);

    static UnsignedInteger32 add(const UnsignedInteger32& x, const UnsignedInteger32& y);
    static UnsignedInteger32 add(const UnsignedInteger32& x, std::int64_t y);
    static UnsignedInteger32 deduct(const UnsignedInteger32& x, const UnsignedInteger32& y);
    static UnsignedInteger32 deduct(const UnsignedInteger32& x, std::int64_t n);

    std::int64_t longValue() const { return value_; }
    // Keeps the 32 bits and reads them as signed, so values from 2147483648 up turn negative and
    // 4294967295 gives -1. Use longValue for the number itself.
    std::int32_t intValue() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value_)); }
    std::int32_t hashCode() const { return intValue(); }
    std::string toString() const { return std::to_string(value_); }
    bool operator==(const UnsignedInteger32& o) const { return value_ == o.value_; }

private:
    // Signed and wider than the value needs, so that the sum or difference of two values still
    // fits and can be range-checked afterwards.
    std::int64_t value_;
};

}  // namespace quorlin::common

template <>
struct std::hash<quorlin::common::UnsignedInteger32> {
    std::size_t operator()(const quorlin::common::UnsignedInteger32& v) const {
        // The step through uint32 prevents sign extension on 64-bit systems: 4294967295 has
        // hashCode -1 but hashes to 4294967295.
        return static_cast<std::size_t>(static_cast<std::uint32_t>(v.hashCode()));
    }
};
