/*
 * Checks that Base64 key text framed by marker lines, with optional headers before the body, is
 * read leniently, refused when malformed, written with folded header lines and recognised by its
 * markers. A small subclass sets the markers in its constructor, before any parsing or formatting.
 * Parsing returns the blob and also fills the object's headers, so the tests take a new object for
 * each text they read. The write test feeds its output to a second object and compares both blob
 * and headers.
 */
#include "common/publickey/Base64EncodedFileFormat.h"

#include <gtest/gtest.h>

#include "common/util/Exceptions.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using quorlin::test::bytes;

namespace {

const std::string kBegin = "---- BEGIN SSH2 PUBLIC KEY ----";
const std::string kEnd = "---- END SSH2 PUBLIC KEY ----";

class Armour : public Base64EncodedFileFormat {
public:
    Armour() { setMarkers(kBegin, kEnd); }
};

std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace

TEST(Base64EncodedFileFormat, ReadsLenientlyAndJoinsContinuedHeaders) {
    // Junk before the begin line and before the marker, CR LF and bare CR line ends, a header
    // continued over two lines (the continuation is trimmed, nothing inserted), a value holding
    // ": " itself, and a body line that starts with ": ".
    const std::string text =
        "garbage line\r\n"
        "  prefix text ---- BEGIN SSH2 PUBLIC KEY ----  \r\n"
        "Comment: \"first \\\r\n"
        "    second\"\r"
        "x-odd: a: b\n"
        "Comment: replaced\n"
        "AAEC\n"
        "  AwQ=  \n"
        "---- END SSH2 PUBLIC KEY ----\n";
    Armour a;
    // The two body lines are joined after their surrounding spaces are dropped: AAEC gives 0, 1, 2
    // and AwQ= gives 3, 4.
    EXPECT_EQ(a.getKeyBlob(bytes(text)), (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
    // The later Comment line replaces the folded one, which leaves two headers, Comment and x-odd.
    EXPECT_EQ(a.getHeaderValue("Comment"), "replaced");
    EXPECT_EQ(a.getHeaderValue("x-odd"), "a: b");
    ASSERT_EQ(a.getHeaders().size(), 2u);

    Armour b;
    b.getKeyBlob(bytes(kBegin + "\nComment: \"first \\\n  second\"\nAAEC\n" + kEnd));
    EXPECT_EQ(b.getHeaderValue("Comment"), "\"first second\"");

    // A line that starts with ": " is body, not a header.
    Armour c;
    EXPECT_THROW(c.getKeyBlob(bytes(kBegin + "\n: AAEC\n" + kEnd + "\n")), IOException);  // ':' is not Base64
    EXPECT_TRUE(c.getHeaders().empty());
}

TEST(Base64EncodedFileFormat, RefusesMalformedText) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // Text that runs out before a body line is reached gives "Incorrect file format!"; an empty
    // body, or a body without its end line, gives "Invalid file format!".
    const Case cases[] = {
        {"no begin line", "AAEC\n" + kEnd + "\n", "Incorrect file format!"},
        {"ends after begin", kBegin + "\n", "Incorrect file format!"},
        {"ends in the headers", kBegin + "\nComment: x\n", "Incorrect file format!"},
        {"ends in a continued header", kBegin + "\nComment: x\\\n", "Incorrect file format!"},
        {"end line right after headers", kBegin + "\nComment: x\n" + kEnd + "\n", "Invalid file format!"},
        {"no end line", kBegin + "\nAAEC\nAwQ=\n", "Invalid file format!"},
        {"body not Base64", kBegin + "\nAA*C\n" + kEnd + "\n", "Invalid Base64 data in key file"},
    };
    for (const auto& c : cases) {
        Armour a;
        try {
            a.getKeyBlob(bytes(c.text));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const IOException& e) {
            if (c.message) {
                EXPECT_EQ(e.getMessage(), c.message) << c.name;
            }
        }
    }
}

TEST(Base64EncodedFileFormat, WritesFoldedHeadersAndReadsThemBack) {
    Armour a;
    const std::string seventy(70 - 9, 'x');                  // "Comment: " + 61 = 70 characters
    a.setHeaderValue("Comment", seventy);
    a.setHeaderValue("Subject", std::string(62, 'y') + " z");  // 73 characters, a space at 71
    // 48 bytes encode to 64 characters, one full body line. The expected text then has an empty
    // line before the end marker, which the read-back has to accept. Values wrap at 256, so index
    // 37 holds 259 - 256 = 3.
    std::vector<std::uint8_t> blob(48);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);

    const std::string text = str(a.formatKey(blob));
    // The Comment line of exactly 70 characters stays whole. The Subject line is cut after
    // "Subject: " (9) plus 61 y, with the backslash added beyond those 70, which leaves "y z" for
    // the next line.
    const std::string expected = kBegin + "\n" +
                                 "Comment: " + seventy + "\n" +
                                 "Subject: " + std::string(61, 'y') + "\\\n" + "y z\n" +
                                 "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJ\n" + "\n" +
                                 kEnd + "\n";
    EXPECT_EQ(text, expected);

    Armour back;
    EXPECT_EQ(back.getKeyBlob(bytes(text)), blob);
    EXPECT_EQ(back.getHeaderValue("Comment"), seventy);
    EXPECT_EQ(back.getHeaderValue("Subject"), std::string(62, 'y') + " z");

    // When the cut falls right before a space, the trimming of the continuation loses it.
    Armour lossy;
    // The 9 characters of "Subject: " and 61 y fill the 70, so the continuation line is " tail"
    // and is read back as "tail".
    lossy.setHeaderValue("Subject", std::string(61, 'y') + " tail");
    Armour lossyBack;
    lossyBack.getKeyBlob(lossy.formatKey(blob));
    EXPECT_EQ(lossyBack.getHeaderValue("Subject"), std::string(61, 'y') + "tail");
}

TEST(Base64EncodedFileFormat, RecognisesMarkers) {
    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {kBegin + "\nAAEC\n" + kEnd + "\n", true},
        {"x" + kEnd + kBegin, true},  // order is not checked
        {kEnd + "\n" + kBegin + "\n", false},
        {kEnd + "\nAAEC\n" + kEnd + "\n" + kBegin, false},  // the first end marker counts
        {kBegin + "\nAAEC\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64EncodedFileFormat::isFormatted(bytes(c.text), kBegin, kEnd), c.expected) << c.text;
}
