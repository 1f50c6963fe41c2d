#include <gtest/gtest.h>

#include "common/util/Exceptions.h"
#include "common/util/Rsa.h"
#include "common/util/SimpleASNReader.h"
#include "common/util/SimpleASNWriter.h"
#include "common/util/Text.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using quorlin::test::hex;

TEST(SimpleASNReader, Lengths) {
    struct Case {
        const char* der;
        std::uint32_t length;
    } cases[] = {
        {"05", 5}, {"7f", 127}, {"8180", 128}, {"820100", 256}, {"80", 0}, {"83010000", 65536}, {"84ffffffff", 0xffffffffu},
    };
    for (const auto& c : cases) {
        SimpleASNReader r(hex(c.der));
        EXPECT_EQ(r.getLength(), c.length) << c.der;
        EXPECT_EQ(r.remaining(), 0u) << c.der;
    }
}

TEST(SimpleASNReader, ReadsTagsAndContents) {
    SimpleASNReader r(hex("3006020101020180"));
    r.assertByte(0x30);
    EXPECT_EQ(r.getLength(), 6u);
    r.assertByte(0x02);
    EXPECT_EQ(r.getData(), hex("01"));
    EXPECT_EQ(r.getByte(), 0x02);
    EXPECT_EQ(r.getData(), hex("80"));
    EXPECT_THROW(r.getByte(), EOFException);
}

TEST(SimpleASNReader, AssertionMessageNamesBothBytes) {
    SimpleASNReader r(hex("02ff"));
    try {
        r.assertByte(0x30);
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage().value_or(""), "Assertion failed, next byte value is 2 instead of asserted 30");
    }
    // the byte was consumed either way
    try {
        r.assertByte(0x0a);
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage().value_or(""), "Assertion failed, next byte value is ff instead of asserted a");
    }
}

TEST(SimpleASNReader, HostileInputFailsWithoutReadingOutside) {
    const char* cases[] = {
        "030102",          // three bytes announced, two present
        "84ffffffff00",    // a 4 GiB length over one byte: refused before any allocation
        "8501000000000000",  // five length bytes do not fit 32 bits
        "82ff",            // length bytes run past the end
        "",                // nothing at all
    };
    for (const char* c : cases) {
        // A short field is the same end-of-data error as in the wire reader, for both reads.
        auto data = hex(c);
        SimpleASNReader copying(data);
        EXPECT_THROW(copying.getData(), EOFException) << c;
        SimpleASNReader viewing(data);
        EXPECT_THROW(viewing.getDataView(), EOFException) << c;
    }
}

TEST(SimpleASNReader, ViewsReadContentsInPlace) {
    auto data = hex("0403aabbcc0400");
    SimpleASNReader r(data);
    r.assertByte(0x04);
    auto view = r.getDataView();
    EXPECT_EQ(view.data(), data.data() + 2);
    EXPECT_EQ(view.size(), 3u);
    r.assertByte(0x04);
    EXPECT_TRUE(r.getDataView().empty());
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(SimpleASNWriter, LengthsAndData) {
    struct Case {
        std::size_t length;
        const char* der;
    } cases[] = {
        {0, "00"},           {127, "7f"},         {128, "8180"},           {255, "81ff"},
        {256, "820100"},     {65535, "82ffff"},   {65536, "83010000"},     {16777216, "8401000000"},
        {0xffffffffu, "84ffffffff"},
    };
    for (const auto& c : cases) {
        SimpleASNWriter w;
        w.writeLength(c.length);
        EXPECT_EQ(text::toHex(w.toByteArray()), c.der) << c.length;
        SimpleASNReader r(w.toByteArray());
        EXPECT_EQ(r.getLength(), c.length);
    }
    SimpleASNWriter w;
    w.writeByte(0x130);  // low 8 bits only
    w.writeData({});
    std::vector<std::uint8_t> big(300, 0xab);
    w.writeData(big);
    auto out = w.toByteArray();
    EXPECT_EQ(text::toHex(std::vector<std::uint8_t>(out.begin(), out.begin() + 5)), "300082012c");
    SimpleASNReader r(out);
    r.assertByte(0x30);
    EXPECT_TRUE(r.getData().empty());
    EXPECT_EQ(r.getData(), big);
}

TEST(Rsa, PrimeExponent) {
    EXPECT_EQ(Rsa::getPrimeExponent(BigInteger(7), BigInteger(5)), BigInteger(3));
    EXPECT_EQ(Rsa::getPrimeExponent(BigInteger(4), BigInteger(5)), BigInteger(0));
    EXPECT_EQ(Rsa::getPrimeExponent(BigInteger(2), BigInteger(11)), BigInteger(2));
}
