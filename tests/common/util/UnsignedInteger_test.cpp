// Range-checked unsigned integers: construction, arithmetic at the edges, conversions.
#include <gtest/gtest.h>

#include <unordered_set>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "common/util/UnsignedInteger32.h"
#include "common/util/UnsignedInteger64.h"

using namespace quorlin::common;

namespace {
// Passes only if f throws a NumberFormatException that has no message; the second argument labels
// the failure. An error of another type is not caught here and fails the test itself.
template <typename F>
void expectNumberFormatWithoutMessage(F&& f, const char* what) {
    try {
        f();
        ADD_FAILURE() << what << ": no error";
    } catch (const NumberFormatException& e) {
        EXPECT_FALSE(e.getMessage().has_value()) << what;
    }
}
}  // namespace

TEST(UnsignedInteger32, RangeIsCheckedOnEveryConstruction) {
    EXPECT_EQ(UnsignedInteger32(0).longValue(), 0);
    EXPECT_EQ(UnsignedInteger32(4294967295LL).longValue(), 4294967295LL);
    expectNumberFormatWithoutMessage([] { UnsignedInteger32(4294967296LL); }, "2^32");
    expectNumberFormatWithoutMessage([] { UnsignedInteger32(-1); }, "-1");

    using U = UnsignedInteger32;
    EXPECT_EQ(U::add(U(4294967294LL), U(1)), U(4294967295LL));
    expectNumberFormatWithoutMessage([] { U::add(U(4294967295LL), U(1)); }, "add past the top");
    // A plain number picks the overload for numbers. Such an operand may be negative, as -5 below,
    // because it is the result that is held to the range.
    expectNumberFormatWithoutMessage([] { U::add(U(4294967295LL), 1); }, "add a number past the top");
    EXPECT_EQ(U::add(U(5), -5), U(0));
    EXPECT_EQ(U::deduct(U(5), U(5)), U(0));
    EXPECT_EQ(U::deduct(U(4294967295LL), 4294967295LL), U(0));
    expectNumberFormatWithoutMessage([] { U::deduct(U(0), U(1)); }, "deduct below zero");
    expectNumberFormatWithoutMessage([] { U::deduct(U(0), 1); }, "deduct a number below zero");
    // Huge operands must not overflow the 64-bit arithmetic on the way to the range check.
    expectNumberFormatWithoutMessage([] { U::deduct(U(0), std::numeric_limits<std::int64_t>::min()); }, "deduct min");
    // A plain 1 + (2^63 - 1) would overflow std::int64_t, which is undefined in C++ and could wrap
    // to a value that hides the error.
    expectNumberFormatWithoutMessage([] { U::add(U(1), std::numeric_limits<std::int64_t>::max()); }, "add max");
}

TEST(UnsignedInteger32, ConversionsEqualityAndHash) {
    UnsignedInteger32 top(4294967295LL);
    // intValue() keeps the 32 bits and reads them as signed: 4294967295 is all ones, so -1, and
    // 2^31 below becomes the smallest int.
    EXPECT_EQ(top.intValue(), -1);
    EXPECT_EQ(top.longValue(), 4294967295LL);
    EXPECT_EQ(top.toString(), "4294967295");
    EXPECT_EQ(UnsignedInteger32(2147483648LL).intValue(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(UnsignedInteger32(7), UnsignedInteger32(7));
    EXPECT_FALSE(UnsignedInteger32(7) == UnsignedInteger32(8));
    EXPECT_EQ(UnsignedInteger32(7).hashCode(), UnsignedInteger32(7).hashCode());
    EXPECT_EQ(top.hashCode(), -1);
    // Equal values must hash alike for the set to drop the second 7.
    std::unordered_set<UnsignedInteger32> set{UnsignedInteger32(7), UnsignedInteger32(7), UnsignedInteger32(9)};
    EXPECT_EQ(set.size(), 2u);
}

// The bytes are an unsigned big-endian number, and the value decides, not the length: eleven bytes
// holding 1 pass, while nine bytes starting with 01 are 2^64 and fail. No bytes at all give 0.
TEST(UnsignedInteger64, FromBytes) {
    struct Case {
        const char* bytes;
        const char* value;  // empty: must fail
    } cases[] = {
        {"", "0"},
        {"ffffffffffffffff", "18446744073709551615"},
        {"00ffffffffffffffff", "18446744073709551615"},  // a leading zero (sign byte) is fine
        {"0000000000000000000001", "1"},
        {"8000000000000000", "9223372036854775808"},
        {"010000000000000000", ""},  // 2^64
        {"ff0000000000000000", ""},
    };
    for (const auto& c : cases) {
        auto b = text::fromHex(c.bytes);
        if (*c.value) {
            EXPECT_EQ(UnsignedInteger64(std::span<const std::uint8_t>(b)).toString(), c.value) << c.bytes;
        } else {
            expectNumberFormatWithoutMessage([&] { UnsignedInteger64(std::span<const std::uint8_t>(b)); }, c.bytes);
        }
    }
}

TEST(UnsignedInteger64, ValuesBytesAndBigIntegers) {
    expectNumberFormatWithoutMessage([] { UnsignedInteger64(std::int64_t{-1}); }, "-1");
    EXPECT_EQ(UnsignedInteger64(std::int64_t{0}), UnsignedInteger64::zero());
    EXPECT_EQ(UnsignedInteger64(std::int64_t{1}), UnsignedInteger64::one());

    // The signed constructor refuses negative numbers, so values from 2^63 up come in through
    // fromUnsigned(). longValue() hands back the same 64 bits read as signed, which makes the
    // maximum -1.
    auto max = UnsignedInteger64::fromUnsigned(18446744073709551615ULL);
    EXPECT_EQ(max.longValue(), -1);
    EXPECT_EQ(text::toHex(max.toByteArray().data(), 8), "ffffffffffffffff");
    EXPECT_EQ(text::toHex(UnsignedInteger64::fromUnsigned(1ULL << 63).toByteArray().data(), 8), "8000000000000000");
    // The array keeps its leading zeros: 1 still fills eight bytes, the lowest last.
    EXPECT_EQ(text::toHex(UnsignedInteger64::one().toByteArray().data(), 8), "0000000000000001");

    EXPECT_EQ(max.bigIntegerValue().toString(), "18446744073709551615");
    EXPECT_EQ(UnsignedInteger64(BigInteger::fromString("18446744073709551615")), max);
    // BigInteger can hold values outside the range, so this constructor has to check both ends:
    // 2^64 is one past the top and -1 one below zero.
    expectNumberFormatWithoutMessage([] { UnsignedInteger64(BigInteger::fromString("18446744073709551616")); }, "2^64");
    expectNumberFormatWithoutMessage([] { UnsignedInteger64(BigInteger(-1)); }, "big -1");

    EXPECT_EQ(max, UnsignedInteger64::fromUnsigned(18446744073709551615ULL));
    EXPECT_EQ(max.hashCode(), UnsignedInteger64::fromUnsigned(18446744073709551615ULL).hashCode());
    EXPECT_FALSE(max == UnsignedInteger64::zero());
}
