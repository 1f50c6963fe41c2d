// The big-integer class: two's-complement bytes both ways, text forms and the arithmetic that
// keys and key exchanges rely on.
#include <gtest/gtest.h>

#include <limits>

#include "common/util/BigInteger.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

using namespace quorlin::common;

// Each row is checked in both directions, so the byte column must hold the shortest encoding. A
// leading 00 appears only where the top bit would otherwise read as a sign, as in 0080 for 128,
// and a leading ff only where the sign would otherwise be lost, as in ff7f for -129. The value
// -128 needs neither and stays a single 80.
TEST(BigInteger, TwosComplementBothWays) {
    struct Case {
        const char* value;  // decimal
        const char* bytes;  // minimal two's complement
    } cases[] = {
        {"0", "00"},           {"1", "01"},           {"127", "7f"},       {"128", "0080"},
        {"255", "00ff"},       {"256", "0100"},       {"-1", "ff"},        {"-127", "81"},
        {"-128", "80"},        {"-129", "ff7f"},      {"-255", "ff01"},    {"-256", "ff00"},
        {"-257", "feff"},      {"-65536", "ff0000"},  {"65535", "00ffff"},
        {"-9223372036854775808", "8000000000000000"},
        {"18446744073709551615", "00ffffffffffffffff"},
        {"-18446744073709551616", "ff0000000000000000"},
    };
    for (const auto& c : cases) {
        BigInteger v = BigInteger::fromString(c.value);
        EXPECT_EQ(text::toHex(v.toTwosComplement()), c.bytes) << c.value;
        EXPECT_EQ(BigInteger::fromTwosComplement(text::fromHex(c.bytes)), v) << c.value;
        EXPECT_EQ(v.toString(), c.value);
    }
    // Empty input decodes to zero, although zero itself encodes as one 00 byte.
    EXPECT_TRUE(BigInteger::fromTwosComplement({}).isZero());
    EXPECT_EQ(BigInteger::fromTwosComplement(text::fromHex("ffff80")), BigInteger(-128));  // redundant sign bytes
    // The same byte ff reads as -1 in the table above; the unsigned reading takes it as a plain
    // magnitude.
    EXPECT_EQ(BigInteger::fromUnsigned(text::fromHex("ff")), BigInteger(255));
}

TEST(BigInteger, TextFormsAndMalformedText) {
    // Radix 16 text is a sign followed by the magnitude, not two's complement, so -1234 means
    // -4660.
    EXPECT_EQ(BigInteger::fromString("-1234", 16), BigInteger(-0x1234));
    EXPECT_EQ(BigInteger(-0x1234).toString(16), "-1234");
    EXPECT_EQ(BigInteger(0x0f).toString(16), "f");
    EXPECT_EQ(BigInteger(0).toString(16), "0");
    EXPECT_EQ(BigInteger::fromString("DEADbeef", 16), BigInteger(0xdeadbeefLL));
    // A lone sign, a second sign and blanks at either end are all refused. The text 12a fails
    // because the default radix is ten.
    for (const char* bad : {"", "-", "12a", " 1", "1 ", "+-1"}) {
        EXPECT_THROW(BigInteger::fromString(bad), NumberFormatException) << bad;
    }
    EXPECT_THROW(BigInteger::fromString("xyz", 16), NumberFormatException);
}

TEST(BigInteger, LongValueBitLengthAndSign) {
    struct Case {
        const char* value;
        // Counts bits without the sign bit, so -128 needs 7 and -129 needs 8, while 0 and -1 both
        // need none.
        int bitLength;
        int signum;
    } cases[] = {{"0", 0, 0}, {"1", 1, 1}, {"-1", 0, -1}, {"255", 8, 1}, {"-128", 7, -1},
                 {"-129", 8, -1}, {"9223372036854775807", 63, 1}, {"-9223372036854775808", 63, -1},
                 {"9223372036854775808", 64, 1}};
    for (const auto& c : cases) {
        BigInteger v = BigInteger::fromString(c.value);
        EXPECT_EQ(v.bitLength(), c.bitLength) << c.value;
        EXPECT_EQ(v.signum(), c.signum) << c.value;
        // The bound is 63 because the sign takes the last bit: the smallest 64-bit value has
        // length 63 and fits, while 9223372036854775808 has length 64 and does not.
        EXPECT_EQ(v.fitsInt64(), c.bitLength <= 63) << c.value;
    }
    EXPECT_EQ(BigInteger(std::numeric_limits<std::int64_t>::min()).longValue(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(BigInteger::fromString("18446744073709551615").longValue(), -1);  // low 64 bits
    // This is -2^64 - 1, whose low 64 bits are all ones, hence -1 again.
    EXPECT_EQ(BigInteger::fromString("-18446744073709551617").longValue(), -1);
    // Zero has one form only; a negated zero must still compare equal and carry no sign.
    EXPECT_EQ(BigInteger(0).negate(), BigInteger(0));
    EXPECT_FALSE(BigInteger(0).negate().isNegative());
}

TEST(BigInteger, ArithmeticAndItsErrors) {
    BigInteger p(23), g(5);
    EXPECT_EQ(g.modPow(BigInteger(6), p), BigInteger(8));       // 5^6 = 15625 = 679*23 + 8
    EXPECT_EQ(BigInteger(-7).mod(BigInteger(5)), BigInteger(3));  // never negative
    // 3 * 5 = 15 = 2*7 + 1.
    EXPECT_EQ(BigInteger(3).modInverse(BigInteger(7)), BigInteger(5));
    // A negative exponent goes through the inverse: 5^-1 mod 23 is 14, since 5 * 14 = 70 = 3*23 +
    // 1.
    EXPECT_EQ(g.modPow(BigInteger(-1), p).multiply(g).mod(p), BigInteger(1));
    EXPECT_EQ(BigInteger(-7).divide(BigInteger(2)), BigInteger(-3));  // truncates
    EXPECT_EQ(BigInteger(-7).shiftRight(1), BigInteger(-4));          // floors, as an arithmetic shift
    EXPECT_EQ(BigInteger(-8).shiftRight(1), BigInteger(-4));
    // A shift of 70 moves the value past a 64-bit word, so bits must carry across and come back.
    EXPECT_EQ(BigInteger(3).shiftLeft(70).shiftRight(70), BigInteger(3));
    EXPECT_TRUE(BigInteger(5).testBit(2));
    EXPECT_FALSE(BigInteger(5).testBit(1));
    EXPECT_THROW(BigInteger(1).divide(BigInteger(0)), ArithmeticException);
    EXPECT_THROW(BigInteger(1).mod(BigInteger(0)), ArithmeticException);
    EXPECT_THROW(BigInteger(1).mod(BigInteger(-3)), ArithmeticException);
    // 2 and 4 share the factor 2, so no inverse exists.
    EXPECT_THROW(BigInteger(2).modInverse(BigInteger(4)), ArithmeticException);
    // Equal values must hash alike however they were built, or lookups in hashed containers would
    // miss.
    EXPECT_EQ(std::hash<BigInteger>()(BigInteger(77)), std::hash<BigInteger>()(BigInteger::fromString("77")));
    // 256 needs two bytes. A length that is too small is refused rather than cutting off high
    // bytes, and a larger one is filled with zeros on the left.
    EXPECT_THROW(BigInteger(256).toUnsigned(1), IllegalArgumentException);
    EXPECT_EQ(text::toHex(BigInteger(256).toUnsigned(4)), "00000100");
}
