// The identification line reader on bytes alone.
#include <gtest/gtest.h>

#include "common/util/ByteBuffer.h"
#include "common/util/Exceptions.h"
#include "ssh/transport/Identification.h"

namespace quorlin::ssh {
namespace {

using common::ByteBuffer;

// The string's size sets the length, not a terminating zero, so text with zero bytes inside passes
// through whole.
ByteBuffer bufferOf(const std::string& s) {
    return ByteBuffer::wrap(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(IdentificationReader, SkipsBannerLinesAndLeavesThePacketBytes) {
    IdentificationReader reader;
    // The packet bytes begin with zeros, so they are built with an explicit length of 4; from the
    // bare literal the string would end up empty.
    auto in = bufferOf(std::string("Welcome\r\nsecond line\nSSH-2.0-OpenSSH_9.2\r\n") + std::string("\0\0\0\x0c", 4));
    ASSERT_TRUE(reader.read(in));
    // The LF that ends the line is dropped, while the CR before it stays part of the line.
    EXPECT_EQ(reader.line(), "SSH-2.0-OpenSSH_9.2\r");
    EXPECT_EQ(in.remaining(), 4u);
    EXPECT_TRUE(IdentificationReader::isSupportedVersion(reader.line()));
}

TEST(IdentificationReader, KeepsWhatAPeerWithoutIdentificationSent) {
    IdentificationReader silent;
    EXPECT_FALSE(silent.receivedAny());
    IdentificationReader web;
    auto in = bufferOf("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(web.read(in));
    EXPECT_TRUE(web.receivedAny());
    EXPECT_EQ(web.otherText(), "HTTP/1.1 400 Bad Request");
    IdentificationReader partial;
    // With no LF the line never completes, so read returns false, and the text kept for messages
    // is cut at SAMPLE_LINE characters.
    auto some = bufferOf(std::string(500, 'x'));
    EXPECT_FALSE(partial.read(some));
    EXPECT_EQ(partial.otherText(), std::string(IdentificationReader::SAMPLE_LINE, 'x'));
}

TEST(IdentificationReader, AssemblesALineSplitOverReads) {
    IdentificationReader reader;
    // The cuts fall inside the "SSH-" prefix, inside the name and between CR and LF, so the reader
    // has to keep its state across reads.
    for (std::string piece : {"SS", "H-2.0-x", "y\r", "\n"}) {
        auto in = bufferOf(piece);
        const bool done = reader.read(in);
        EXPECT_EQ(done, piece == "\n");
    }
    EXPECT_EQ(reader.line(), "SSH-2.0-xy\r");
}

TEST(IdentificationReader, Versions) {
    EXPECT_TRUE(IdentificationReader::isSupportedVersion("SSH-1.99-Old"));
    EXPECT_FALSE(IdentificationReader::isSupportedVersion("SSH-1.5-Ancient"));
    // The version must be followed by a further hyphen, even when the number itself is a supported
    // one.
    EXPECT_FALSE(IdentificationReader::isSupportedVersion("SSH-2.0"));
}

TEST(IdentificationReader, RefusesLinesBeyondTheBounds) {
    // The first input has 8 + 247 = 255 bytes before its LF, one more than the longest accepted
    // line; the second passes the 8192 bound by one and has no LF at all.
    struct Case {
        std::string input;
        std::string message;
    } cases[] = {
        {"SSH-2.0-" + std::string(247, 'a') + "\n", "Remote identification line is longer than 255 bytes"},
        {std::string(8193, 'b'), "Remote sent a line longer than 8192 bytes before its identification"},
    };
    for (const auto& c : cases) {
        IdentificationReader reader;
        auto in = bufferOf(c.input);
        try {
            reader.read(in);
            // ADD_FAILURE lets the loop go on to the next case, where FAIL would leave the test.
            ADD_FAILURE() << "accepted " << c.input.size() << " bytes";
        } catch (const common::IOException& e) {
            EXPECT_EQ(e.getMessage().value_or(""), c.message);
        }
    }
    // A line of 254 bytes and its LF is the longest accepted.
    IdentificationReader longest;
    auto in = bufferOf("SSH-2.0-" + std::string(245, 'a') + "\r\n");
    EXPECT_TRUE(longest.read(in));
    // Many short banner lines add up to the total bound.
    IdentificationReader many;
    std::string banner;
    // 9000 lines of 8 bytes make 72000 bytes. Each line is far below the bound for a single line,
    // so only the total can cause the exception.
    for (int i = 0; i < 9000; ++i) banner += "0123456\n";
    auto lines = bufferOf(banner);
    EXPECT_THROW(many.read(lines), common::IOException);
}

TEST(IdentificationReader, PrintableTextForLogs) {
    // Blanks and the CR at the ends are dropped, and control characters inside come out as \x and
    // two hex digits.
    EXPECT_EQ(IdentificationReader::printable("  SSH-2.0-a\x1b[31mred\x7f\r"), "SSH-2.0-a\\x1b[31mred\\x7f");
}

}  // namespace
}  // namespace quorlin::ssh
