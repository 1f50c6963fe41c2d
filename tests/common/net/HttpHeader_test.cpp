#include <gtest/gtest.h>

#include <string>

#include "common/net/HttpHeader.h"
#include "common/net/ProxyType.h"
#include "common/util/Exceptions.h"

using namespace quorlin::common;

namespace {

ByteBuffer bufferOf(const std::string& s) {
    return ByteBuffer::wrap(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string rest(const ByteBuffer& b) {
    auto v = b.toByteArray();
    return std::string(v.begin(), v.end());
}

}  // namespace

TEST(HttpRequest, SerialisesConnectHeadInFieldOrder) {
    HttpRequest r;
    r.setStartLine("CONNECT h:22 HTTP/1.0");
    r.setHeaderField("Host", "h:22");
    EXPECT_EQ(r.toString(), "CONNECT h:22 HTTP/1.0\r\nHost: h:22\r\n\r\n");

    HttpRequest empty;
    EXPECT_EQ(empty.toString(), "null\r\n\r\n");

    HttpRequest ordered;
    ordered.setStartLine("X");
    for (const char* n : {"User-Agent", "Pragma", "Host", "Proxy-Connection"}) ordered.setHeaderField(n, "v");
    ordered.setHeaderField("Pragma", "w");  // replacing keeps the place
    EXPECT_EQ(ordered.toString(), "X\r\nUser-Agent: v\r\nPragma: w\r\nHost: v\r\nProxy-Connection: v\r\n\r\n");
}

TEST(HttpRequest, BasicAuthentication) {
    HttpRequest r;
    r.setBasicAuthentication(std::string("user"), std::string(""));
    EXPECT_EQ(r.getHeaderField("proxy-authorization"), "Basic dXNlcjo=");  // "user:"
    r.setBasicAuthentication(std::string("Aladdin"), std::string("open sesame"));
    EXPECT_EQ(r.getHeaderFieldNames().size(), 1u);
    EXPECT_EQ(r.getHeaderField("Proxy-Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    r.setBasicAuthentication(std::nullopt, std::nullopt);
    EXPECT_EQ(r.getHeaderField("Proxy-Authorization"), "Basic bnVsbDpudWxs");  // "null:null"
    // UTF-8 bytes of the user name.
    r.setBasicAuthentication(std::string("\xc3\xa9"), std::string("p"));
    EXPECT_EQ(r.getHeaderField("Proxy-Authorization"), "Basic w6k6cA==");
}

TEST(HttpHeader, FieldLookupIsCaseInsensitiveStorageIsNot) {
    HttpRequest r;
    r.setHeaderField("X-One", "1");
    r.setHeaderField("x-one", "2");  // another exact name: stored apart
    EXPECT_EQ(r.getHeaderFieldNames(), (std::vector<std::string>{"X-One", "x-one"}));
    EXPECT_EQ(r.getHeaderField("X-ONE"), "1");  // first match in table order
    EXPECT_FALSE(r.getHeaderField("absent").has_value());
}

TEST(HttpResponse, ParsesStatusLineAndFieldsLeavingTheRest) {
    for (const char* eol : {"\r\n", "\n"}) {
        std::string e(eol);
        auto buf = bufferOf(e + "  " + e + "HTTP/1.0 200 Connection established" + e + "Proxy-Agent: x" + e +
                            "X-A: one" + e + " \t two  " + e + "Content-Type : a" + e + e + "SSH-2.0-tail\r\n");
        HttpResponse r;
        r.process(buf);
        EXPECT_EQ(r.getVersion(), "HTTP/1.0");
        EXPECT_EQ(r.getStatus(), 200);
        EXPECT_EQ(r.getReason(), "Connection");
        EXPECT_EQ(r.getStartLine(), "HTTP/1.0 200 Connection established");
        EXPECT_EQ(r.getHeaderField("proxy-agent"), "x");
        EXPECT_EQ(r.getHeaderField("x-a"), "one two");
        EXPECT_EQ(r.getHeaderField("CONTENT-TYPE "), "a");
        EXPECT_FALSE(r.getHeaderField("content-type").has_value());
        EXPECT_EQ(r.getHeaderFieldNames(), (std::vector<std::string>{"proxy-agent", "x-a", "content-type "}));
        // Nothing past the empty line was consumed.
        EXPECT_EQ(rest(buf), "SSH-2.0-tail\r\n");
    }
}

TEST(HttpResponse, MalformedHeadsGiveTheirErrors) {
    struct Case {
        std::string head;
        std::string message;
        bool eof;
    };
    const Case cases[] = {
        {"HTTP/1.1 200\r\n\r\n", "Failed to read HTTP repsonse header", false},
        {"HTTP/1.1 abc OK\r\n\r\n", "Failed to read HTTP resposne header", false},
        {"HTTP/1.1 99999999999 OK\r\n\r\n", "Failed to read HTTP resposne header", false},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "HTTP Header encoutered a corrupt field: 'no colon here'", false},
        {"HTTP/1.1 200 OK\r\n folded first\r\n\r\n", "HTTP Header encoutered a corrupt field: ' folded first'", false},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", "Unexpected EOF whilst reading HTTP Headers", true},
        {"HTTP/1.1 200 OK\r\nA: b", "Unexpected EOF whilst reading HTTP Headers", true},
        {"HTTP/1.1 200 O", "Unexpected EOF during HTTP header read", true},
        {"", "Unexpected EOF during HTTP header read", true},
        {"\r\n\r\n", "Unexpected EOF during HTTP header read", true},
    };
    for (const auto& c : cases) {
        auto buf = bufferOf(c.head);
        HttpResponse r;
        try {
            r.process(buf);
            ADD_FAILURE() << "no error for " << c.head;
        } catch (const EOFException& e) {
            EXPECT_TRUE(c.eof) << c.head;
            EXPECT_EQ(e.getMessage(), c.message);
        } catch (const IOException& e) {
            EXPECT_FALSE(c.eof) << c.head;
            EXPECT_EQ(e.getMessage(), c.message);
        }
    }
}

TEST(HttpResponse, OversizedHeadIsRefusedWithoutReadingPastTheCap) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() <= HttpHeader::MAX_HEAD_BYTES) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    head += "\r\nafter";
    auto buf = bufferOf(head);
    HttpResponse r;
    EXPECT_THROW(r.process(buf), IOException);
    EXPECT_LE(buf.position(), HttpHeader::MAX_HEAD_BYTES);

    // A single endless line is cut off the same way.
    auto line = bufferOf(std::string(HttpHeader::MAX_HEAD_BYTES + 10, 'a'));
    HttpResponse r2;
    try {
        r2.process(line);
        ADD_FAILURE();
    } catch (const EOFException&) {
        ADD_FAILURE() << "an oversized line is not an end-of-data error";
    } catch (const IOException& e) {
        EXPECT_NE(e.getMessage()->find("exceeds"), std::string::npos);
    }
}

TEST(HttpHeader, ReadLineDropsCarriageReturnsAndKeepsLatin1) {
    auto buf = bufferOf("a\rb\r\n\xe9x\n");
    EXPECT_EQ(HttpHeader::readLine(buf), "ab");
    EXPECT_EQ(HttpHeader::readLine(buf), "\xc3\xa9x");  // U+00E9 as UTF-8
    EXPECT_THROW(HttpHeader::readLine(buf), EOFException);
}

TEST(ProxyType, ValuesInOrder) {
    auto v = ProxyTypes::values();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(static_cast<int>(v[0]), 0);
    EXPECT_STREQ(ProxyTypes::name(v[3]), "HTTP");
    EXPECT_STREQ(ProxyTypes::name(v[1]), "SOCKS4");
}
