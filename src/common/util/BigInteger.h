// Arbitrary-precision signed integer over OpenSSL's BIGNUM. Values are immutable in use;
// operations return new values. Storage is wiped when a value is dropped.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/util/OpenSsl.h"

namespace quorlin::common {

class BigInteger {
public:
    BigInteger();  // zero
    explicit BigInteger(std::int64_t v);
    BigInteger(const BigInteger& o);
    BigInteger(BigInteger&& o) noexcept = default;
    BigInteger& operator=(const BigInteger& o);
    BigInteger& operator=(BigInteger&& o) noexcept = default;
    ~BigInteger() = default;

    // Two's-complement big-endian bytes (the first byte's top bit gives the sign); empty is zero.
    static BigInteger fromTwosComplement(std::span<const std::uint8_t> bytes);
    // Unsigned big-endian magnitude.
    static BigInteger fromUnsigned(std::span<const std::uint8_t> bytes);
    // Decimal (radix 10) or hexadecimal (radix 16) text with optional leading "-".
    static BigInteger fromString(const std::string& text, int radix = 10);
    // Takes ownership of a BIGNUM.
    static BigInteger adopt(BIGNUM* bn);

    // Minimal two's-complement big-endian form (zero gives one 0x00 byte, as the runtime does).
    std::vector<std::uint8_t> toTwosComplement() const;
    // Magnitude as unsigned big-endian bytes; with width > 0 left-padded with zeros to that width
    // (raises IllegalArgumentException when the value does not fit).
    std::vector<std::uint8_t> toUnsigned(std::size_t width = 0) const;
    std::string toString(int radix = 10) const;

    int signum() const;
    bool isZero() const;
    bool isNegative() const;
    // Bits in the minimal two's-complement form, sign bit excluded.
    int bitLength() const;
    bool testBit(int n) const;
    // Fits in a signed 64-bit integer? Then longValue is exact; otherwise the low 64 bits.
    bool fitsInt64() const;
    std::int64_t longValue() const;
    int compare(const BigInteger& o) const;

    BigInteger add(const BigInteger& o) const;
    BigInteger subtract(const BigInteger& o) const;
    BigInteger multiply(const BigInteger& o) const;
    BigInteger divide(const BigInteger& o) const;
    // Non-negative remainder (modulus must be positive).
    BigInteger mod(const BigInteger& m) const;
    BigInteger modPow(const BigInteger& e, const BigInteger& m) const;
    BigInteger modInverse(const BigInteger& m) const;
    BigInteger negate() const;
    BigInteger shiftLeft(int n) const;
    BigInteger shiftRight(int n) const;

    bool operator==(const BigInteger& o) const { return compare(o) == 0; }
    bool operator!=(const BigInteger& o) const { return compare(o) != 0; }
    bool operator<(const BigInteger& o) const { return compare(o) < 0; }
    bool operator>(const BigInteger& o) const { return compare(o) > 0; }
    bool operator<=(const BigInteger& o) const { return compare(o) <= 0; }
    bool operator>=(const BigInteger& o) const { return compare(o) >= 0; }

    const BIGNUM* get() const { return bn_.get(); }
    // A new BIGNUM copy that the caller owns (for handing to OpenSSL functions that take ownership).
    BIGNUM* dup() const;
    std::size_t hash() const;

    static const BigInteger& zero();
    static const BigInteger& one();

private:
    BignumPtr bn_;
};

}  // namespace quorlin::common

template <>
struct std::hash<quorlin::common::BigInteger> {
    std::size_t operator()(const quorlin::common::BigInteger& b) const { return b.hash(); }
};
