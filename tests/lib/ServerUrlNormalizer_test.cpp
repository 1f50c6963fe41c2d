/*
 * Runs ServerUrlNormalizer::normalize over two tables: addresses with the canonical text expected
 * back, and refused addresses with the exact message of the IllegalArgumentException. Accepted
 * input is trimmed, gains https when it names no scheme, and loses an empty port or a single
 * trailing slash. The refusal table also fixes which complaint wins when an address has several
 * faults. Two more tests cover very long hosts and the cause attached to a parse failure.
 */
#include "lib/ServerUrlNormalizer.h"

#include <gtest/gtest.h>

namespace quorlin::lib {
namespace {

struct Accepted {
    const char* input;
    const char* canonical;
};

TEST(ServerUrlNormalizer, CanonicalForms) {
    const Accepted cases[] = {
        {"h", "https://h"},
        {"h:8443", "https://h:8443"},
        {"10.0.0.5:8443", "https://10.0.0.5:8443"},
        {"  HTTP://HostA:8080/  ", "http://HostA:8080"},
        {"https://h:443", "https://h:443"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"[::1]", "https://[::1]"},
        {"https://[fe80::1:2%25eth0]", "https://[fe80::1:2%25eth0]"},
        {"https://h:", "https://h"},
        {"\thttps://cert.example.org\n", "https://cert.example.org"},
        {"HtTpS://h.", "https://h."},
        {"https://h/", "https://h"},
        {"https://h:08443", "https://h:8443"},
        {"https://0001.2.3.4", "https://0001.2.3.4"},  // RFC 2396 puts no limit on the digits
        // IPv6 literals with an IPv4 tail, zone ids and leading zeros.
        {"https://[::ffff:10.0.0.1]:8443", "https://[::ffff:10.0.0.1]:8443"},
        {"[::ffff:10.0.0.1]", "https://[::ffff:10.0.0.1]"},
        {"https://[0:0:0:0:0:ffff:192.168.0.1]", "https://[0:0:0:0:0:ffff:192.168.0.1]"},
        {"https://[::010.000.000.001]", "https://[::010.000.000.001]"},
        {"https://[::ffff:10.0.0.1%25eth0]:1", "https://[::ffff:10.0.0.1%25eth0]:1"},
        {"https://[fe80::1%eth0]", "https://[fe80::1%eth0]"},
        {"https://[fe80::1%2]", "https://[fe80::1%2]"},
        {"https://[0000:0000::0001]", "https://[0000:0000::0001]"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServerUrlNormalizer::normalize(std::string(c.input)), c.canonical) << c.input;
}

// A matcher that recurses once per character would run out of stack on 400000 of them.
TEST(ServerUrlNormalizer, VeryLongAddressesAreHandledWithoutDeepRecursion) {
    const std::string host(400000, 'a');
    EXPECT_EQ(ServerUrlNormalizer::normalize("HTTP://" + host), "http://" + host);
    EXPECT_EQ(ServerUrlNormalizer::normalize(host), "https://" + host);
}

// The input is optional because an absent address is legal to pass and is refused with the same
// message as a blank one.
struct Refused {
    std::optional<std::string> input;
    std::string message;
};

TEST(ServerUrlNormalizer, RefusedAddressesInCheckOrder) {
    const std::string blank = "Server URL cannot be blank";
    const std::string path = "Server URL must not include a path";
    const std::string extras = "Server URL must not include user-info, query, or fragment";
    const std::string host = "Server URL must include a host";
    const Refused cases[] = {
        {std::nullopt, blank},
        {"", blank},
        {"   ", blank},
        {"https://h/api", path},
        {"https://h//", path},
        {"https://u@h/api", path},
        {"https://h/?x=1", extras},
        {"https://user@h", extras},
        {"https://@h", extras},
        {"https://h#top", extras},
        {"https://h?", extras},
        {"ftp://h", "Server URL scheme must be http or https"},
        {"h:abc", host},
        {"https:///x", host},
        {"https://under_score.example", host},
        {"https://999.1.1.1", host},
        {"https://", "Invalid server URL: https://"},
        {"  https://h h  ", "Invalid server URL:   https://h h  "},
        {"https://h/%zz", "Invalid server URL: https://h/%zz"},
        {"https://[::1", "Invalid server URL: https://[::1"},
        {"https://[fe80::1%eth-0]", "Invalid server URL: https://[fe80::1%eth-0]"},
        {"https://[::ffff:10.0.0.256]", "Invalid server URL: https://[::ffff:10.0.0.256]"},
        {"https://[::ffff:10.0.1]", "Invalid server URL: https://[::ffff:10.0.1]"},
        {"https://[::ffff:10.0.0.1.2]", "Invalid server URL: https://[::ffff:10.0.0.1.2]"},
        {"https://[1:2:3:4:5:6:7:10.0.0.1]", "Invalid server URL: https://[1:2:3:4:5:6:7:10.0.0.1]"},
        {"https://[00000::1]", "Invalid server URL: https://[00000::1]"},
        {"https://[fe80::1%]", "Invalid server URL: https://[fe80::1%]"},
        // Non-ASCII characters pass as "other" characters, except controls and Unicode spaces.
        {"https://h/\xc3\xa9", path},
        {"https://h\xc2\xa0", "Invalid server URL: https://h\xc2\xa0"},
        {"https://h/\xe2\x80\xa8x", "Invalid server URL: https://h/\xe2\x80\xa8x"},
        {"https://h?\xc2\x85", "Invalid server URL: https://h?\xc2\x85"},
    };
    for (const auto& c : cases) {
        try {
            ServerUrlNormalizer::normalize(c.input);
            // ADD_FAILURE records the wrongly accepted address and lets the loop go on, where FAIL
            // would end the test at the first one.
            ADD_FAILURE() << "accepted " << c.input.value_or("<absent>");
        } catch (const common::IllegalArgumentException& e) {
            EXPECT_EQ(*e.getMessage(), c.message) << c.input.value_or("<absent>");
        }
    }
}

TEST(ServerUrlNormalizer, UnparsableAddressCarriesTheParserError) {
    try {
        ServerUrlNormalizer::normalize(std::string("https://h h"));
        FAIL();
    } catch (const common::IllegalArgumentException& e) {
        ASSERT_TRUE(e.getCause());
        EXPECT_EQ(common::errorTypeName(e.getCause()), "UriSyntaxException");
    }
}

}  // namespace
}  // namespace quorlin::lib
