// Text helpers: trimming, blank tests, splitting, number parsing, case mapping and hex.
#include <gtest/gtest.h>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"

using namespace quorlin::common;
using text::split;

// The test is on the byte value, at most 0x20, and only at the two ends: the space inside "a b"
// stays. The NUL case gives its length, since the literal would otherwise end at its first byte.
TEST(Text, TrimRemovesEverythingUpToSpaceAtBothEnds) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n a\x01", "a"},
        {std::string("\0x\0", 3), "x"},     // NUL is a control character too
        {"\x7f" "a", "\x7f" "a"},          // DEL is above U+0020: kept
        {"\xC2\xA0" "a", "\xC2\xA0" "a"},  // so is a non-breaking space
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, BlankMeansEmptyOrOnlyWhitespace) {
    for (const char* blank : {"", " ", "\t\n\r\f\v", "\x1c\x1d\x1e\x1f", "\xE3\x80\x80", "\xE2\x80\x83 \xE2\x80\xA8"}) {
        EXPECT_TRUE(text::isBlank(blank)) << blank;
    }
    // Blank differs from what trim() removes: \x01 is trimmed but not blank, while the ideographic
    // space U+3000 is blank but is not made of bytes up to 0x20. The non-breaking spaces U+00A0,
    // U+2007 and U+202F do not count, nor do the zero-width space U+200B and a cut UTF-8 sequence.
    for (const char* notBlank : {"a", " a ", "\x01", "\xC2\xA0", "\xE2\x80\x87", "\xE2\x80\xAF", "\xE2\x80\x8B", "\xE2"}) {
        EXPECT_FALSE(text::isBlank(notBlank)) << notBlank;
    }
}

TEST(Text, SplitKeepsOrDropsEmptyPieces) {
    using V = std::vector<std::string>;
    // With empty pieces kept, n separators give n + 1 pieces: the three commas here give four.
    // Hence an empty text gives one empty piece, or none when empty pieces are dropped.
    EXPECT_EQ(split("a,,b,", ",", true), (V{"a", "", "b", ""}));
    EXPECT_EQ(split("a,,b,", ",", false), (V{"a", "b"}));
    EXPECT_EQ(split(",a", ",", true), (V{"", "a"}));
    EXPECT_EQ(split("", ",", true), (V{""}));
    EXPECT_EQ(split("", ",", false), V{});
    EXPECT_EQ(split(",,", ",", false), V{});
    EXPECT_EQ(split("a::b:c", "::", true), (V{"a", "b:c"}));
    // An empty separator matches nowhere, so the text comes back whole.
    EXPECT_EQ(split("abc", "", true), (V{"abc"}));
}

TEST(Text, ParseIntTakesAnOptionalSignDigitsAndRangeChecks) {
    struct Good {
        const char* in;
        std::int32_t value;
    } good[] = {{"0", 0},     {"+5", 5},           {"-5", -5},  {"007", 7},
                {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"-0", 0}};
    for (const auto& g : good) EXPECT_EQ(text::parseInt(g.in), g.value) << g.in;
    // No spaces, digit separators or prefixes are skipped, and one sign is the limit. The values
    // just past each end of the range fail, as does one too long even for 64 bits; the last entry
    // is a digit outside ASCII.
    for (const char* bad : {"", "+", "-", " 1", "1 ", "1_000", "0x10", "2147483648", "-2147483649", "--1", "+-1",
                            "99999999999999999999", "1.0", "\xD9\xA1"}) {
        try {
            text::parseInt(bad);
            ADD_FAILURE() << bad << ": accepted";
        } catch (const NumberFormatException& e) {
            EXPECT_EQ(e.getMessage(), std::optional<std::string>(std::string("For input string: \"") + bad + "\""));
        }
    }
    EXPECT_EQ(text::parseLong("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(text::parseLong("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(text::parseLong("9223372036854775808"), NumberFormatException);
    EXPECT_THROW(text::parseLong("-9223372036854775809"), NumberFormatException);
    EXPECT_FALSE(text::tryParseLong("12x").has_value());
}

TEST(Text, CaseMappingIsAsciiOnly) {
    EXPECT_EQ(text::toLowerAscii("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(text::toUpperAscii("aBc-\xC3\xA9i"), "ABC-\xC3\xA9I");  // no dotted capital I
    EXPECT_TRUE(text::equalsIgnoreCase("SHA256", "sha256"));
    EXPECT_FALSE(text::equalsIgnoreCase("sha256", "sha2566"));
}

TEST(Text, HexReplaceJoinAndFormat) {
    std::vector<std::uint8_t> b{0x00, 0xab, 0xff};
    EXPECT_EQ(text::toHex(b), "00abff");
    EXPECT_EQ(text::fromHex("00ABff"), b);
    EXPECT_TRUE(text::fromHex("").empty());
    EXPECT_THROW(text::fromHex("abc"), IllegalArgumentException);
    EXPECT_THROW(text::fromHex("zz"), IllegalArgumentException);
    EXPECT_EQ(text::replaceAll("a.b.c", ".", "::"), "a::b::c");
    // Matches are taken from the left and do not overlap: the first two letters become b and the
    // third stays.
    EXPECT_EQ(text::replaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(text::replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(text::join({}, ","), "");
    EXPECT_EQ(text::format("%s=%d", "x", 42), "x=42");
    EXPECT_EQ(text::format("%s", std::string(1000, 'y').c_str()).size(), 1000u);
    EXPECT_TRUE(text::startsWith("abc", "ab"));
    EXPECT_FALSE(text::startsWith("a", "ab"));
    EXPECT_TRUE(text::endsWith("abc", "bc"));
    EXPECT_FALSE(text::endsWith("c", "bc"));
}

TEST(Text, EscapeControlsShowsWhatATerminalWouldObey) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},   // OSC title, clear screen
        {"ok\r\nAuthorized!\t", "ok\\r\\nAuthorized!\\t"},          // a forged line
        {std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"\xc2\x9b" "31m \xc2\x85 \xc2\x9f", "\\u009b31m \\u0085 \\u009f"},  // C1 controls
        {"\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"\x9b" "2J \xff \xc3", "\\x9b2J \\xff \\xc3"},  // bytes that are no UTF-8, a cut sequence
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::escapeControls(c.in), c.out) << c.out;
}

TEST(Text, PeerTextIsEscapedAndCutWithItsFullSizeNoted) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"short\x1b[2J", 256, "short\\x1b[2J"},  // within the limit: only escaped
        {std::string(10, 'a'), 10, std::string(10, 'a')},
        {std::string(11, 'a'), 10, std::string(10, 'a') + "... (11 bytes)"},
        {"abcdefgh\x1b", 10, "abcdefgh... (9 bytes)"},          // never half an escape
        {"abcdefgh\xe2\x82\xac", 10, "abcdefgh... (11 bytes)"},  // never half a character
        {"\xc2\x9b\xc2\x9b", 8, "\\u009b... (4 bytes)"},
    };
    // The limit counts escaped output, while the note gives the input's size in bytes and comes on
    // top. With limit 10, eight letters and ESC need 8 + 4 = 12 characters, so the cut falls after
    // the letters; with limit 8, only one of two six-character escapes fits.
    for (const auto& c : cases) EXPECT_EQ(text::peerText(c.in, c.limit), c.out) << c.out;
    // Only the part kept is looked at: a text of any size gives at most the limit and the note.
    const std::string huge(50 * 1024 * 1024, '\n');
    std::string escapedLines;
    // Each line feed becomes two characters, so 128 of them make the 256 characters kept under the
    // default limit.
    for (int i = 0; i < 128; ++i) escapedLines += "\\n";
    EXPECT_EQ(text::peerText(huge), escapedLines + "... (52428800 bytes)");
}
