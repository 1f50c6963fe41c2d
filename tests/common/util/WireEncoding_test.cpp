#include <gtest/gtest.h>

#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

using namespace quorlin::common;

namespace {
std::vector<std::uint8_t> hex(const char* h) { return text::fromHex(h); }
}  // namespace

TEST(WireEncoding, Rfc4251MpintExamples) {
    struct Case {
        const char* value;  // hexadecimal, as RFC 4251 writes them
        const char* wire;
    } cases[] = {
        {"0", "00000000"},
        {"9a378f9b2e332a7", "0000000809a378f9b2e332a7"},
        {"80", "000000020080"},
        {"-1234", "00000002edcc"},
        {"-deadbeef", "00000005ff21524111"},
    };
    for (const auto& c : cases) {
        BigInteger v = BigInteger::fromString(c.value, 16);
        ByteArrayWriter w;
        w.writeBigInteger(v);
        EXPECT_EQ(text::toHex(w.toByteArray()), c.wire) << c.value;
        ByteArrayReader r(hex(c.wire));
        EXPECT_EQ(r.readBigInteger(), v) << c.value;
        EXPECT_EQ(r.available(), 0u);
    }
}

TEST(WireEncoding, HostileLengthsAreRefusedBeforeAllocation) {
    auto data = hex("ffffffff");
    {
        ByteArrayReader r(data);
        try {
            r.readBinaryString();
            FAIL();
        } catch (const IOException& e) {
            EXPECT_EQ(*e.getMessage(), "Unexpected length of 4294967295 bytes exceeds available data of 0 bytes");
        }
    }
    {
        ByteArrayReader r(data);
        try {
            r.readMPINT32();
            FAIL();
        } catch (const IOException& e) {
            EXPECT_EQ(*e.getMessage(), "Unexpected length of 536870912 bytes exceeds available data of 0 bytes");
        }
    }
    ByteArrayReader r(hex("00000005616263"));
    EXPECT_THROW(r.readString(), IOException);
    ByteArrayReader shortInt(hex("000001"));
    EXPECT_THROW(shortInt.readInt(), EOFException);
    EXPECT_EQ(shortInt.available(), 0u);
}

TEST(WireEncoding, StringsCountBytes) {
    ByteArrayWriter w;
    w.writeString("\xC3\xA9");
    w.writeString("");
    EXPECT_EQ(text::toHex(w.toByteArray()), "00000002c3a900000000");
}
