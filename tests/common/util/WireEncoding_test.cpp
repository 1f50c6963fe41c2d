// The SSH wire encoding: every field type both ways, and what happens with truncated,
// oversized or malformed input.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using quorlin::test::hex;

namespace {

// Renders all that has been written so far, length fields included, so each comparison covers the
// whole output. The writer is taken as const and can go on being used afterwards.
std::string hexOf(const ByteArrayWriter& w) { return text::toHex(w.toByteArray()); }

// The first handler takes E and anything derived from it; any other standard exception becomes a
// failure that names its type. The message is always compared, so passing std::nullopt demands an
// error without a message and does not switch the check off.
template <typename E>
void expectError(const std::function<void()>& f, const std::optional<std::string>& message, const std::string& what) {
    try {
        f();
        ADD_FAILURE() << what << ": no error";
    } catch (const E& e) {
        EXPECT_EQ(e.getMessage(), message) << what;
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": wrong error " << errorTypeName(std::current_exception()) << " " << e.what();
    }
}

// The parameters are unsigned so that even the largest size_t prints as a positive number. For (5,
// 3) the text reads "Unexpected length of 5 bytes exceeds available data of 3 bytes".
std::string lengthMessage(unsigned long long requested, unsigned long long available) {
    return "Unexpected length of " + std::to_string(requested) + " bytes exceeds available data of " +
           std::to_string(available) + " bytes";
}

}  // namespace

// An mpint is a four-byte length followed by two's complement bytes, most significant first. Hex
// 80 needs a leading 00 because a lone 80 would read as negative. -deadbeef is 2^32 - deadbeef =
// 21524111 in four bytes, whose top bit is clear, so an ff goes in front and the length becomes 5.
// Zero has no value bytes at all.
TEST(WireEncoding, Rfc4251MpintExamples) {
    // RFC 4251 section 5 writes these values in hexadecimal.
    struct Case {
        const char* value;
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
        EXPECT_EQ(hexOf(w), c.wire) << c.value;
        ByteArrayReader r(hex(c.wire));
        EXPECT_EQ(r.readBigInteger(), v) << c.value;
        // Equal values alone would not show that the read stopped exactly at the end of the field.
        EXPECT_EQ(r.available(), 0u) << c.value;
    }
}

// A field of n bytes holds -2^(8n-1) to 2^(8n-1)-1, and the cases sit on both sides of those
// limits: -32768 still fits two bytes as 8000, while -32769 needs a third. -256 keeps its ff in
// front of 00, since 00 alone would read as zero.
TEST(WireEncoding, MpintIsMinimalTwosComplementAtByteBoundaries) {
    struct Case {
        std::int64_t value;
        const char* wire;
    } cases[] = {
        {1, "0000000101"},          {127, "000000017f"},         {128, "000000020080"},
        {255, "0000000200ff"},      {256, "000000020100"},       {-1, "00000001ff"},
        {-128, "0000000180"},       {-129, "00000002ff7f"},      {-256, "00000002ff00"},
        {-32768, "000000028000"},   {-32769, "00000003ff7fff"},  {std::numeric_limits<std::int64_t>::min(), "000000088000000000000000"},
        {std::numeric_limits<std::int64_t>::max(), "000000087fffffffffffffff"},
    };
    for (const auto& c : cases) {
        ByteArrayWriter w;
        w.writeBigInteger(BigInteger(c.value));
        EXPECT_EQ(hexOf(w), c.wire) << c.value;
        ByteArrayReader r(hex(c.wire));
        EXPECT_EQ(r.readBigInteger().longValue(), c.value) << c.value;
    }
    // Non-minimal encodings from a peer still read as their value.
    ByteArrayReader padded(hex("00000003000080" "00000002ffff"));
    // Both fields share one buffer, so the second read also shows that the first one consumed its
    // padding byte.
    EXPECT_EQ(padded.readBigInteger(), BigInteger(128));
    EXPECT_EQ(padded.readBigInteger(), BigInteger(-1));
}

TEST(WireEncoding, ScalarFieldsRoundTrip) {
    ByteArrayWriter w;
    w.write(0x1ab);  // low 8 bits only
    w.writeBoolean(true);
    w.writeBoolean(false);
    w.writeInt(4294967297LL);  // bits above the low 32 are dropped
    // -1 leaves the same four bytes as 4294967295, which is why the matching readInt below expects
    // the positive number.
    w.writeInt(-1);
    w.writeUINT32(UnsignedInteger32(4294967295LL));
    // 2^64-1 does not fit a signed 64-bit integer, so the value goes in as unsigned and is
    // compared as decimal text when read back.
    w.writeUINT64(UnsignedInteger64::fromUnsigned(18446744073709551615ULL));
    w.writeUINT64(UnsignedInteger64(0));
    w.writeUINT64(std::uint64_t{0x0102030405060708ULL});
    EXPECT_EQ(hexOf(w), "ab" "01" "00" "00000001" "ffffffff" "ffffffff" "ffffffffffffffff" "0000000000000000"
                        "0102030405060708");

    ByteArrayReader r(w.toByteArray());
    EXPECT_EQ(r.read(), 0xab);
    EXPECT_TRUE(r.readBoolean());
    EXPECT_FALSE(r.readBoolean());
    EXPECT_EQ(r.readInt(), 1);
    EXPECT_EQ(r.readInt(), 4294967295LL);  // never negative
    EXPECT_EQ(r.readUINT32(), UnsignedInteger32(4294967295LL));
    EXPECT_EQ(r.readUINT64().toString(), "18446744073709551615");
    EXPECT_EQ(r.readUINT64(), UnsignedInteger64::zero());
    EXPECT_EQ(r.readUINT64().unsignedValue(), 0x0102030405060708ULL);
    EXPECT_EQ(r.available(), 0u);
    // At the end read() reports -1 instead of throwing. It cannot be mistaken for data, because a
    // byte comes back as its unsigned value, as ab did above.
    EXPECT_EQ(r.read(), -1);
}

// The value alone does not tell a false from a missing byte; a caller that must know has to look
// at available() first. Integers behave differently and throw at the end of the data.
TEST(WireEncoding, BooleansAreAnyNonZeroByteAndFalseAtTheEnd) {
    ByteArrayReader r(hex("0102ff00"));
    EXPECT_TRUE(r.readBoolean());
    EXPECT_TRUE(r.readBoolean());
    EXPECT_TRUE(r.readBoolean());
    EXPECT_FALSE(r.readBoolean());
    EXPECT_FALSE(r.readBoolean());  // exhausted: false, no error
}

// U+00E9 is one character but two bytes, hence the length 2. An empty text, an absent one and a
// null pointer all come out as four zero bytes, so the receiver cannot tell them apart.
TEST(WireEncoding, StringsCountBytesAndNullWritesAnEmptyString) {
    ByteArrayWriter w;
    w.writeString("\xC3\xA9");       // U+00E9
    w.writeString("");
    w.writeString(std::string_view());  // no text at all
    w.writeBinaryString(nullptr, 0, 0);
    w.writeBinaryString(std::vector<std::uint8_t>{1, 2, 3});
    std::uint8_t part[] = {9, 8, 7, 6};
    // Offset 1 and count 2 select the bytes 8 and 7.
    w.writeBinaryString(part, 1, 2);
    EXPECT_EQ(hexOf(w), "00000002c3a9" "00000000" "00000000" "00000000" "00000003010203" "000000020807");

    ByteArrayReader r(w.toByteArray());
    EXPECT_EQ(r.readString(), "\xC3\xA9");
    EXPECT_EQ(r.readString(), "");
    // This field was written with writeString and is read as binary: text and binary strings have
    // the same form on the wire.
    EXPECT_TRUE(r.readBinaryString().empty());
    EXPECT_TRUE(r.readBinaryString().empty());
    EXPECT_EQ(r.readBinaryString(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.readBinaryString(), (std::vector<std::uint8_t>{8, 7}));
}

TEST(WireEncoding, TextDecodingNeverFailsAndEncodingReplacesWhatItCannotEncode) {
    // A lone continuation byte and a truncated sequence become U+FFFD.
    ByteArrayReader r(hex("0000000361" "80" "62" "00000002e282"));
    // The stray 80 between "a" and "b" grows into the three bytes EF BF BD. The literal is split
    // because "b" is a hexadecimal digit and would otherwise be taken into the escape before it.
    EXPECT_EQ(r.readString(), "a\xEF\xBF\xBD" "b");
    // e2 82 starts a three-byte sequence that never ends; the two bytes together give one
    // replacement character, not two.
    EXPECT_EQ(r.readString(), "\xEF\xBF\xBD");
    // An encoded surrogate (not valid UTF-8) is sent as "?".
    ByteArrayWriter w;
    // ED A0 80 stands for the surrogate U+D800. Its three bytes shrink to one "?", and the length
    // of 3 is counted after that replacement.
    w.writeString("x\xED\xA0\x80y");
    EXPECT_EQ(hexOf(w), "00000003783f79");
    // A named charset.
    ByteArrayReader latin(hex("00000001e9"));
    // Text in memory is UTF-8 whatever the charset on the wire, so the single byte e9 comes back
    // as two.
    EXPECT_EQ(latin.readString("ISO-8859-1"), "\xC3\xA9");
    ByteArrayWriter lw;
    // The length field counts the converted bytes: two in memory, one on the wire.
    lw.writeString("\xC3\xA9", "ISO-8859-1");
    EXPECT_EQ(hexOf(lw), "00000001e9");
}

// The charset is a static setting shared by all readers, so the test has to put it back. An
// unknown name is not kept: the getter then returns an empty name and isEncode() turns false,
// while strings still go through as UTF-8.
TEST(WireEncoding, UnknownCharsetFallsBackToUtf8WithoutError) {
    EXPECT_EQ(ByteArrayReader::getCharsetEncoding(), "UTF8");
    EXPECT_TRUE(ByteArrayReader::isEncode());
    ByteArrayReader::setCharsetEncoding("no-such-charset");
    EXPECT_EQ(ByteArrayReader::getCharsetEncoding(), "");
    EXPECT_FALSE(ByteArrayReader::isEncode());
    ByteArrayWriter w;
    w.writeString("\xC3\xA9");
    ByteArrayReader r(w.toByteArray());
    EXPECT_EQ(r.readString(), "\xC3\xA9");
    // A known name turns isEncode() on again, and later tests that read text without naming a
    // charset rely on UTF-8 being set.
    ByteArrayReader::setCharsetEncoding("UTF8");
    EXPECT_TRUE(ByteArrayReader::isEncode());
}

// One thread switches the shared setting while this one keeps reading. Each read must see one of
// the two charsets completely, never a half-changed name or a mixture in the text.
TEST(WireEncoding, CharsetSettingIsSafeToChangeWhileOthersRead) {
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        // The last round has i = 1999, which is odd, so the loop ends with ISO-8859-1 set.
        for (int i = 0; i < 2000; ++i) ByteArrayReader::setCharsetEncoding(i % 2 ? "ISO-8859-1" : "UTF8");
        stop = true;
    });
    // As UTF-8 the two bytes are the single character U+00E9. As ISO-8859-1 they are two
    // characters, U+00C3 and U+00A9, which take four bytes in UTF-8.
    auto data = hex("00000002c3a9");
    while (!stop) {
        std::string name = ByteArrayReader::getCharsetEncoding();
        // The name and the text read below are checked separately, because the setting may change
        // between the two calls.
        EXPECT_TRUE(name == "UTF8" || name == "ISO-8859-1") << name;
        ByteArrayReader r(data);
        std::string t = r.readString();
        EXPECT_TRUE(t == "\xC3\xA9" || t == "\xC3\x83\xC2\xA9") << t;
    }
    // A std::thread that is still joinable when destroyed ends the process. Joining first also
    // means nothing can change the charset after it is restored.
    setter.join();
    ByteArrayReader::setCharsetEncoding("UTF8");
}

TEST(WireEncoding, TruncatedAndOversizedFieldsAreRefused) {
    struct Case {
        const char* what;
        const char* data;
        std::function<void(ByteArrayReader&)> read;
        // Counted in bytes even where the field holds bits: 9 bits need (9 + 7) / 8 = 2 bytes, and
        // 2^32-1 bits need 536870912. That sum has to be done in more than 32 bits, since adding 7
        // would wrap round and give 0 bytes.
        long long requested;
        // What is left after the length field, so four bytes fewer than the input, except for the
        // uint64, which has no length field.
        long long available;
    } cases[] = {
        {"string shorter than its length", "00000005616263", [](ByteArrayReader& r) { r.readString(); }, 5, 3},
        {"binary string of 2^32-1", "ffffffff", [](ByteArrayReader& r) { r.readBinaryString(); }, 4294967295LL, 0},
        {"binary string of 2^31", "80000000aabb", [](ByteArrayReader& r) { r.readBinaryString(); }, 2147483648LL, 2},
        {"text string of 2^32-1", "ffffffff00", [](ByteArrayReader& r) { r.readString(); }, 4294967295LL, 1},
        {"mpint of 2^32-1", "ffffffff", [](ByteArrayReader& r) { r.readBigInteger(); }, 4294967295LL, 0},
        {"mpint one byte short", "00000002ff", [](ByteArrayReader& r) { r.readBigInteger(); }, 2, 1},
        {"bit count of 2^32-1", "ffffffff", [](ByteArrayReader& r) { r.readMPINT32(); }, 536870912LL, 0},
        {"bit count of 9 with one byte", "0000000901", [](ByteArrayReader& r) { r.readMPINT32(); }, 2, 1},
        {"uint64 of 3 bytes", "000000", [](ByteArrayReader& r) { r.readUINT64(); }, 8, 3},
        {"string view of 2^32-1", "ffffffff00", [](ByteArrayReader& r) { r.readBinaryStringView(); }, 4294967295LL, 1},
        {"sub-reader one byte short", "00000003aabb", [](ByteArrayReader& r) { r.readBinaryStringReader(); }, 3, 2},
    };
    for (const auto& c : cases) {
        auto data = hex(c.data);
        ByteArrayReader r(data);
        std::size_t before = r.available();
        // A short field is an end-of-data error, whatever read it.
        expectError<EOFException>([&] { c.read(r); }, lengthMessage(c.requested, c.available), c.what);
        // A failed length check leaves the reader just after the length field.
        if (std::string(c.what).rfind("uint64", 0) != 0) {
            EXPECT_EQ(r.available(), before - 4) << c.what;
        }
    }
}

TEST(WireEncoding, ViewsAndSubReadersReadFieldsInPlace) {
    // Three fields in a row: "abc", a field of 10 bytes and a single ff. The 10 bytes are
    // themselves a string of two bytes with its length, 4 + 2, and an integer of 4.
    auto data = hex("00000003616263" "0000000a" "00000002aabb" "01020304" "ff");
    ByteArrayReader r(data);
    auto view = r.readBinaryStringView();
    // The view points into the vector, which therefore has to outlive it; the first four bytes are
    // the length.
    EXPECT_EQ(view.data(), data.data() + 4);  // not a copy
    EXPECT_EQ(view.size(), 3u);

    // A sub-reader over the 10-byte field: nested fields, bounded by the field.
    ByteArrayReader blob = r.readBinaryStringReader();
    EXPECT_EQ(blob.available(), 10u);
    EXPECT_EQ(text::toHex(blob.readBinaryString()), "aabb");
    EXPECT_EQ(blob.readInt(), 0x01020304);
    // The outer data still holds ff at this point, but the sub-reader must not reach it. readInt
    // reports the end without a message, while readView names the lengths.
    expectError<EOFException>([&] { blob.readInt(); }, std::nullopt, "past the field");
    expectError<EOFException>([&] { blob.readView(1); }, lengthMessage(1, 0), "view past the field");
    EXPECT_EQ(r.available(), 1u);  // the outer reader went past the whole field, no further

    auto last = r.readView(1);
    EXPECT_EQ(last.data(), data.data() + data.size() - 1);
    // Asking for nothing succeeds even when nothing is left.
    EXPECT_TRUE(r.readView(0).empty());
    // A size no data can hold is refused like any other, without wrapping to a negative length.
    constexpr auto largest = std::numeric_limits<std::size_t>::max();
    expectError<EOFException>([&] { r.readView(largest); }, lengthMessage(largest, 0), "largest size");
}

TEST(WireEncoding, WriterRefusesStringsTheLengthFieldCannotCarry) {
    // 4 GiB of address space that may never be touched: a writer that copied or encoded it
    // before checking the length would fault, and nothing is ever backed by memory.
    const std::size_t size = std::size_t{1} << 32;
    void* region = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A fatal check: the calls below would otherwise build their strings on the MAP_FAILED
    // pointer.
    ASSERT_NE(region, MAP_FAILED);
    const auto* bytes = static_cast<const std::uint8_t*>(region);
    const std::string message = "String length of 4294967296 bytes exceeds the maximum of 4294967295 bytes";
    ByteArrayWriter w;
    // This byte goes first so that a length field or part of a string written before the refusal
    // would show up in the final comparison.
    w.write(7);
    expectError<IOException>([&] { w.writeBinaryString(std::span<const std::uint8_t>(bytes, size)); }, message,
                             "binary string of 2^32");
    expectError<IOException>([&] { w.writeBinaryString(bytes, 0, size); }, message, "binary string by offset");
    expectError<IOException>([&] { w.writeString(std::string_view(static_cast<const char*>(region), size)); },
                             message, "text of 2^32");
    // Converting to another charset means reading the text, so here too the refusal has to come
    // before the conversion.
    expectError<IOException>(
        [&] { w.writeString(std::string_view(static_cast<const char*>(region), size), "ISO-8859-1"); }, message,
        "text of 2^32 in another charset");
    EXPECT_EQ(hexOf(w), "07");  // nothing written
    ::munmap(region, size);
}

// An integer cut short is an end-of-data error without a message, unlike a string whose length is
// complete but whose content is missing.
TEST(WireEncoding, ShortIntegersFailWithEndOfData) {
    for (const char* data : {"", "00", "000001"}) {
        auto bytes = hex(data);
        ByteArrayReader r(bytes);
        expectError<EOFException>([&] { r.readInt(); }, std::nullopt, data);
        // A failed readInt cannot simply be repeated once more data is there: the bytes it found
        // are gone.
        EXPECT_EQ(r.available(), 0u) << data;  // what was there is consumed
    }
    // Here the length field itself is cut short, so there is no requested length to report and the
    // message is absent.
    ByteArrayReader lengthOnly(hex("0000"));
    expectError<EOFException>([&] { lengthOnly.readBinaryString(); }, std::nullopt, "length of a string");

    auto data = hex("00000001ffffffff");
    EXPECT_EQ(ByteArrayReader::readInt(data, 0), 1);
    EXPECT_EQ(ByteArrayReader::readInt(data, 4), 4294967295LL);
    // The static form works on an offset and reports a bad one as an index error, not as end of
    // data. Offset 5 leaves three of the four bytes needed and 9 lies past the end. With the
    // largest size_t, offset + 4 would wrap to 3, so a check by plain addition would let it
    // through.
    EXPECT_THROW(ByteArrayReader::readInt(data, 5), IndexOutOfBoundsException);
    EXPECT_THROW(ByteArrayReader::readInt(data, 9), IndexOutOfBoundsException);
    EXPECT_THROW(ByteArrayReader::readInt(data, std::numeric_limits<std::size_t>::max()), IndexOutOfBoundsException);
}

// The field is a count of bits followed by that count rounded up to whole bytes. Hex 11 is 17
// bits, so three bytes follow and 7 are consumed in all. A byte ff is 255 here, where an mpint
// would read it as -1.
TEST(WireEncoding, BitCountIntegersAreUnsignedMagnitudes) {
    struct Case {
        const char* data;
        const char* value;  // decimal
        std::size_t consumed;
    } cases[] = {
        {"00000000", "0", 4},
        {"0000000901ff", "511", 6},
        {"00000008ff", "255", 5},  // never negative
        {"00000011010000", "65536", 7},
        {"00000001ff", "255", 5},  // the bit count is not compared with the magnitude
    };
    for (const auto& c : cases) {
        auto data = hex(c.data);
        ByteArrayReader r(data);
        EXPECT_EQ(r.readMPINT32().toString(), c.value) << c.data;
        EXPECT_EQ(data.size() - r.available(), c.consumed) << c.data;
    }
}

TEST(WireEncoding, StreamOperationsStayInsideTheData) {
    auto data = hex("0102030405");
    ByteArrayReader r(data);
    std::uint8_t buf[8] = {};
    EXPECT_EQ(r.read(buf, 0, 0), 0);
    EXPECT_EQ(r.read(buf, 1, 2), 2);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[2], 2);
    // The mark stands at position 2, after the two bytes just read, and reset() returns there.
    r.mark();
    // skip() stops at the end and returns how far it got, here 3 of the 100 asked for.
    EXPECT_EQ(r.skip(100), 3u);
    // With nothing left a read returns -1, not 0; 0 is the answer to a request for no bytes.
    EXPECT_EQ(r.read(buf, 0, 4), -1);
    EXPECT_EQ(r.skip(1), 0u);
    r.reset();
    EXPECT_EQ(r.available(), 3u);
    EXPECT_EQ(r.read(buf, 0, 8), 3);
    // A position equal to the size, 5, is allowed and means the end; 6 is the first one refused.
    EXPECT_THROW(r.setPosition(6), IndexOutOfBoundsException);
    r.setPosition(5);
    EXPECT_EQ(r.available(), 0u);

    ByteArrayReader full(data);
    std::uint8_t out[4] = {};
    expectError<IndexOutOfBoundsException>([&] { full.readFully(out, 0, -1, sizeof out); }, std::nullopt, "negative");
    // Six bytes exceed both the data (5) and the buffer (4). The error is the one about the data,
    // so that limit is checked before the buffer.
    expectError<IOException>([&] { full.readFully(out, 0, 6, sizeof out); }, lengthMessage(6, 5), "beyond the data");
    // Offset 2 plus 3 bytes needs a buffer of 5; the data would suffice, so only the buffer limit
    // can refuse this.
    EXPECT_THROW(full.readFully(out, 2, 3, sizeof out), IndexOutOfBoundsException);  // beyond the buffer
    // None of the three refused calls has consumed anything.
    EXPECT_EQ(full.available(), 5u);
    full.readFully(out, 1, 3, sizeof out);
    // The leading zero is untouched, because writing began at offset 1.
    EXPECT_EQ(text::toHex(out, 4), "00010203");

    // A reader over a slice sees only the slice.
    ByteArrayReader slice(data.data(), 1, 2);
    // Offset 1 and length 2 cover the bytes 2 and 3. After one read a single byte is left, so
    // checkLength(2) throws although the vector goes on behind the slice.
    EXPECT_EQ(slice.available(), 2u);
    EXPECT_EQ(slice.read(), 2);
    EXPECT_THROW(slice.checkLength(2), IOException);
    slice.checkLength(1);
}

TEST(WireEncoding, WriterGrowsAndKeepsEveryByte) {
    ByteArrayWriter w;
    EXPECT_EQ(w.capacity(), 32u);
    for (int i = 0; i < 33; ++i) w.write(i);
    EXPECT_EQ(w.size(), 33u);
    // The 33rd byte no longer fits in 32, and the capacity doubles.
    EXPECT_EQ(w.capacity(), 64u);
    auto bytes = w.toByteArray();
    ASSERT_EQ(bytes.size(), 33u);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(bytes[static_cast<std::size_t>(i)], i);

    ByteArrayWriter big;
    std::vector<std::uint8_t> block(100, 7);
    big.write(block);
    EXPECT_EQ(big.capacity(), 100u);  // the size needed when that exceeds twice the capacity
    big.write(1);
    // 101 bytes are needed and twice 100 is more, so doubling applies again.
    EXPECT_EQ(big.capacity(), 200u);
    // Writing goes on after taking the bytes, and a moved-from writer can be reused.
    w.write(0xff);
    EXPECT_EQ(w.toByteArray().size(), 34u);
    ByteArrayWriter moved(std::move(w));
    EXPECT_EQ(moved.size(), 34u);
    w.write(5);  // NOLINT(bugprone-use-after-move): the moved-from writer is empty and usable
    // Only 05 comes out: none of the 34 bytes that were moved away remains in the old writer.
    EXPECT_EQ(text::toHex(w.toByteArray()), "05");
}

// Only zeros at the front go, so 00ff00 keeps its last one. An input made of zeros alone becomes
// empty, not a single zero.
TEST(WireEncoding, StripLeadingZeros) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"000080", "80"}, {"01", "01"}, {"0000", ""}, {"", ""}, {"00ff00", "ff00"}};
    for (const auto& c : cases) EXPECT_EQ(text::toHex(ByteArrayWriter::stripLeadingZeros(hex(c.in))), c.out) << c.in;
}
