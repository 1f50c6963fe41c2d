// The SSH library's lenient Base64 and the strict RFC 4648 codec used for JSON and tokens.
#include <gtest/gtest.h>

#include "common/util/Base64.h"
#include "common/util/Exceptions.h"
#include "common/util/Rfc4648.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using quorlin::test::bytes;

namespace {
std::vector<std::uint8_t> seq(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}
}  // namespace

TEST(SshBase64, LineBreaksAfterEverySixtyFourCharacters) {
    struct Case {
        std::size_t inputBytes;
        bool noLineBreaks;
        std::size_t length;
        bool endsWithLineFeed;
    } cases[] = {
        {0, false, 0, false},  {45, false, 60, false}, {48, false, 65, true},  {48, true, 64, false},
        {49, false, 69, false}, {96, false, 130, true}, {97, true, 132, false},
    };
    for (const auto& c : cases) {
        std::string out = Base64::encodeBytes(seq(c.inputBytes), c.noLineBreaks);
        EXPECT_EQ(out.size(), c.length) << c.inputBytes;
        EXPECT_EQ(!out.empty() && out.back() == '\n', c.endsWithLineFeed) << c.inputBytes;
        auto back = Base64::decode(out);
        ASSERT_TRUE(back.has_value()) << c.inputBytes;
        EXPECT_EQ(*back, seq(c.inputBytes)) << c.inputBytes;
    }
    std::string out49 = Base64::encodeBytes(seq(49), false);
    EXPECT_EQ(out49[64], '\n');
    EXPECT_EQ(out49.substr(65).size(), 4u);
    EXPECT_EQ(out49.substr(67), "==");
    EXPECT_EQ(std::count(out49.begin(), out49.end(), '\n'), 1);
}

TEST(SshBase64, EncodesTheRfcVectorsWithPadding) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::encodeBytes(bytes(c.in), true), c.out);
        EXPECT_EQ(Base64::decode(std::string(c.out)), bytes(c.in));
    }
    std::uint8_t src[] = {0, 'a', 'b'};
    char dest[6] = {};
    Base64::encode3to4(src, 1, 2, dest, 1);
    EXPECT_EQ(std::string(dest + 1, 4), "YWI=");
    std::uint8_t four[] = {'Q', 'U', 'J', 'D'};
    std::uint8_t out[5] = {};
    EXPECT_EQ(Base64::decode4to3(four, out, 2), 3u);
    EXPECT_EQ(out[2], 'A');
    EXPECT_EQ(out[4], 'C');
}

TEST(SshBase64, DecoderSkipsWhitespaceStopsAtPaddingAndDropsIncompleteGroups) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"QUJD", "ABC"},       {"Q UJD", "ABC"},   {"QU\tJD", "ABC"}, {"QUJ\rD", "ABC"}, {"Q\nU\nJ\nD\n", "ABC"},
        {"QUI=", "AB"},        {"QQ==", "A"},      {"QQ==QUJD", "A"}, {"QUJDRA", "ABC"}, {"QUJDR", "ABC"},
        {"", ""},              {"  \n", ""},       {"QUJDQUJD", "ABCABC"},
        {std::string("\xD1UJD"), "ABC"},  // bytes above 127 are looked up by their low 7 bits
    };
    for (const auto& c : cases) {
        auto r = Base64::decode(c.in);
        ASSERT_TRUE(r.has_value()) << c.in;
        EXPECT_EQ(std::string(r->begin(), r->end()), c.out) << c.in;
    }
    // Malformed padding positions decode to something without reading outside the input.
    for (const char* odd : {"====", "A===", "=AAA", "QQ=A"}) EXPECT_TRUE(Base64::decode(std::string(odd)).has_value()) << odd;
}

TEST(SshBase64, BadCharactersAreReportedOnStandardErrorWithoutResult) {
    struct Case {
        std::string in;
        std::string line;
    } cases[] = {
        {"QU*D", "Bad Base64 input character at 2: 42(decimal)\n"},
        {"QUJ\x7f", "Bad Base64 input character at 3: 127(decimal)\n"},
        {"\xffQUJ", "Bad Base64 input character at 0: -1(decimal)\n"},
        {"QU-_", "Bad Base64 input character at 2: 45(decimal)\n"},  // never the URL alphabet
        {std::string("QU\0D", 4), "Bad Base64 input character at 2: 0(decimal)\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        auto r = Base64::decode(c.in);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.has_value()) << c.line;
        EXPECT_EQ(err, c.line);
    }
}

TEST(Rfc4648, StrictBase64AndBase64Url) {
    auto data = bytes("\xfb\xff\xfe" "ab");
    EXPECT_EQ(rfc4648::encodeBase64(data), "+//+YWI=");
    EXPECT_EQ(rfc4648::encodeBase64(data, false), "+//+YWI");
    EXPECT_EQ(rfc4648::encodeBase64Url(data), "-__-YWI");
    EXPECT_EQ(rfc4648::encodeBase64Url(data, true), "-__-YWI=");
    EXPECT_EQ(rfc4648::encodeBase64({}), "");
    // Padding optional on input.
    for (const char* in : {"+//+YWI=", "+//+YWI"}) EXPECT_EQ(rfc4648::decodeBase64(in), data) << in;
    for (const char* in : {"-__-YWI=", "-__-YWI"}) EXPECT_EQ(rfc4648::decodeBase64Url(in), data) << in;
    EXPECT_EQ(rfc4648::decodeBase64("Zg=="), bytes("f"));
    EXPECT_EQ(rfc4648::decodeBase64("Zg"), bytes("f"));
    EXPECT_TRUE(rfc4648::decodeBase64("").empty());

    struct Bad {
        const char* in;
        bool url;
    } bad[] = {
        {"Zm9v YmFy", false},   // no whitespace
        {"Zm9v\nYmFy", false},
        {"-__-", false},        // URL alphabet in the standard form
        {"+//+", true},         // and the other way round
        {"Zg=", false},         // padding that does not complete a group
        {"Zm9v====", false},
        {"Z===", false},
        {"Zm9vY", false},
        {"Zh==", false},        // non-zero bits after the last byte
        {"Zg==Zg==", false},    // padding in the middle
    };
    for (const auto& b : bad) {
        EXPECT_THROW(b.url ? rfc4648::decodeBase64Url(b.in) : rfc4648::decodeBase64(b.in), IllegalArgumentException)
            << b.in;
    }
}
