/*
 * Checks which abfs URIs are accepted, the exact message for each refusal, and how percent escapes
 * are decoded. The provider applies the same checks before its lookup ends in
 * FileSystemNotFoundException.
 */
#include <gtest/gtest.h>

#include "common/vfs/AbstractFileURI.h"

using namespace quorlin::common;

TEST(AbstractFileURI, ValidationOrderAndMessages) {
    struct Case {
        const char* uri;
        const char* message;  // nullptr: valid
    };
    // Some rows break two rules and so fix the order of the checks: a URI with both a query and a
    // fragment is reported for its query, and "abfs:opaque" for its missing authority, not its
    // missing path.
    const Case cases[] = {
        {"abfs://fs1/", nullptr},
        {"abfs://fs1/a%20b/c", nullptr},
        {"ABFS://fs1/", "URI must have abfs scheme"},
        {"file://fs1/", "URI must have abfs scheme"},
        {"//fs1/x", "URI must have abfs scheme"},
        {"abfs://fs1", "URI must have a path"},
        {"abfs://fs1/x?q=1#f", "URI must not have a query part"},
        {"abfs://fs1/x#f", "URI must not have a fragment part"},
        {"abfs:opaque", "URI must have an authority"},
        {"abfs:/only/path", "URI must have an authority"},
        {"abfs:///x", "URI must have an authority"},
    };
    for (const auto& c : cases) {
        try {
            AbstractFileURI u{std::string_view(c.uri)};
            EXPECT_EQ(c.message, nullptr) << c.uri;
        } catch (const IllegalArgumentException& e) {
            // Leaves the test at once on null, so the comparison below never gets a null pointer
            // as its expected text.
            ASSERT_NE(c.message, nullptr) << c.uri << ": " << e.what();
            EXPECT_EQ(e.getMessage(), c.message) << c.uri;
        }
    }
    AbstractFileURI decoded{std::string_view("abfs://my%2Dfs/a%20b")};
    EXPECT_EQ(decoded.getAuthority(), "my-fs");
    EXPECT_EQ(decoded.getPath(), "/a b");
    EXPECT_THROW(Uri::parse("abfs://fs/%zz"), IllegalArgumentException);
    EXPECT_THROW(Uri::parse("abfs://fs/a b"), IllegalArgumentException);
}

TEST(AbstractFileNIOProvider, LookupEndsInNotFoundAndValidatesFirst) {
    AbstractFileNIOProvider provider;
    EXPECT_STREQ(provider.getScheme(), "abfs");
    EXPECT_THROW(provider.getPath(Uri::parse("abfs://fs1/x")), FileSystemNotFoundException);
    try {
        provider.getPath(Uri::parse("abfs://fs1/x?y"));
        ADD_FAILURE();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "URI must not have a query part");
    }
}
