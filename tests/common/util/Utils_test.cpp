/*
 * Checks the byte-array, hex and text helpers, mostly by comparing results with short literals.
 * The cases dwell on the edges: empty input, ranges that end at or past the array, a missing
 * separator, and the layout of a dump's last line. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "common/util/Arrays.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "common/util/Utils.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using quorlin::test::hex;

TEST(Arrays, EqualCopyCat) {
    EXPECT_TRUE(Arrays::areEqual(hex(""), hex("")));
    EXPECT_TRUE(Arrays::areEqual(hex("0102"), hex("0102")));
    EXPECT_FALSE(Arrays::areEqual(hex("0102"), hex("0103")));
    EXPECT_FALSE(Arrays::areEqual(hex("01"), hex("0100")));
    EXPECT_EQ(Arrays::copy(hex("00010203"), 1, 2), hex("0102"));
    EXPECT_EQ(Arrays::copy(hex("00010203"), 4, 0), hex(""));
    EXPECT_THROW(Arrays::copy(hex("00010203"), 3, 2), IndexOutOfBoundsException);
    EXPECT_THROW(Arrays::copy(hex("00010203"), 5, 0), IndexOutOfBoundsException);
    // Here offset + length wraps round to 0, so a check on that sum would let it through.
    EXPECT_THROW(Arrays::copy(hex("00"), 1, static_cast<std::size_t>(-1)), IndexOutOfBoundsException);
    EXPECT_EQ(Arrays::cat(hex("01"), hex("0203")), hex("010203"));
}

TEST(Utils, BytesToHexShortForm) {
    EXPECT_EQ(Utils::bytesToHex(hex("007f41")), "007f41");
    EXPECT_EQ(Utils::bytesToHex(hex("")), "");
}

TEST(Utils, BytesToHexDumpLayout) {
    struct Case {
        const char* data;
        std::size_t perLine;
        bool spaced;
        bool withText;
        const char* expected;
    } cases[] = {
        {"414200", 2, true, true, "41 42  [ AB ]\n00     [ .  ]"},
        {"41424344", 2, true, true, "41 42  [ AB ]\n43 44  [ CD ]\n"},
        {"414243", 0, true, false, "41 42 43 "},
        {"414243", 2, false, true, "4142 [ AB ]\n43   [ C  ]"},
        {"4142", 2, false, true, "4142 [ AB ]"},  // exactly one line: no line feed
        {"1f207e7f", 4, false, true, "1f207e7f [ . ~. ]"},
        {"", 4, true, true, ""},
    };
    // A short last line is padded so that its text column lines up. When the data spans several
    // lines, a full last line ends with a line feed; perLine 0 means no line breaks. Bytes outside
    // printable ASCII show as a dot.
    for (const auto& c : cases) {
        auto d = hex(c.data);
        EXPECT_EQ(Utils::bytesToHex(d, 0, d.size(), c.perLine, c.spaced, c.withText), c.expected) << c.data;
    }
    auto d = hex("00010203");
    EXPECT_EQ(Utils::bytesToHex(d, 1, 2, 0, false, false), "0102");
    EXPECT_THROW(Utils::bytesToHex(d, 0, 5, 0, false, false), IndexOutOfBoundsException);
}

TEST(Utils, HexToBytes) {
    EXPECT_EQ(Utils::hexToBytes("0aFF"), hex("0aff"));
    EXPECT_TRUE(Utils::hexToBytes("").empty());
    try {
        Utils::hexToBytes("abc");
        FAIL() << "no error";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage().value_or(""), "Hex string must have an even length");
    }
    EXPECT_THROW(Utils::hexToBytes("zz"), IllegalArgumentException);
}

TEST(Utils, TextHelpers) {
    EXPECT_EQ(Utils::after("Key: value", ':'), " value");
    EXPECT_EQ(Utils::before("Key: value", ':'), "Key");
    EXPECT_EQ(Utils::before("a:b:c", ':'), "a");
    EXPECT_EQ(Utils::after("a:b:c", ':'), "b:c");
    EXPECT_EQ(Utils::after("Key:", ':'), "");
    // Without the separator both functions return the whole text, so the result alone does not
    // tell whether it was there.
    EXPECT_EQ(Utils::before("none", ':'), "none");
    EXPECT_EQ(Utils::after("none", ':'), "none");

    EXPECT_EQ(Utils::csv({"a", "", "b"}), "a,,b");
    // An empty first piece leaves no comma, though an empty piece in the middle does.
    EXPECT_EQ(Utils::csv({"", "b"}), "b");
    EXPECT_EQ(Utils::csv({}), "");

    EXPECT_TRUE(Utils::isBlank("  \t"));
    EXPECT_TRUE(Utils::isBlank(std::nullopt));
    // Control characters count as blank here, whereas text::isBlank refuses \x01.
    EXPECT_TRUE(Utils::isBlank(std::string("\x01\x1f")));
    EXPECT_FALSE(Utils::isBlank("a"));
    EXPECT_TRUE(Utils::isNotBlank(" a "));
    EXPECT_EQ(Utils::defaultString(std::nullopt, "x"), "x");
    EXPECT_EQ(Utils::defaultString("", "x"), "x");
    EXPECT_EQ(Utils::defaultString(" ", "x"), " ");
    EXPECT_EQ(Utils::generateThreadDump({"main"}), "");
}

TEST(Utils, StripLeadingZeros) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"00008001", "008001"}, {"007f", "7f"}, {"80", "80"}, {"0102", "0102"}, {"000000", "00"}, {"", ""},
    };
    // One zero byte stays when the next byte has its top bit set, so a signed reading remains
    // positive: 00008001 gives 008001, but 007f gives 7f. All zeros shrink to a single one, and no
    // zero is added to a lone 80.
    for (const auto& c : cases) EXPECT_EQ(text::toHex(Utils::stripLeadingZeros(hex(c.in))), c.out) << c.in;
}
