// The library's error type: how its message is chosen and what it keeps.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/ssh/SshException.h"

using namespace quorlin::common;

// A given message wins, even an empty one. Without it, a constructor that takes a reason uses the
// type name of the cause, or "Unknown cause" if there is none. The constructor that takes only a
// cause prefers the cause's message, falls back to its type name and sets reason 5. So the same
// IOException gives "disk on fire" alone but "IOException" together with reason 9.
TEST(SshExceptionTest, MessageReasonAndCause) {
    auto withMessage = std::make_exception_ptr(IOException("disk on fire"));
    auto withoutMessage = std::make_exception_ptr(EOFException());
    struct Case {
        const char* what;
        SshException error;
        std::string message;
        int reason;
        bool hasCause;
    } cases[] = {
        {"message and reason", SshException("x", 3), "x", 3, false},
        {"neither message nor cause", SshException(std::nullopt, 16), "Unknown cause", 16, false},
        {"no message, a cause", SshException(std::nullopt, 4, withMessage), "IOException", 4, true},
        {"message and cause", SshException("kex failed", 9, withMessage), "kex failed", 9, true},
        {"cause alone", SshException(withMessage), "disk on fire", 5, true},
        {"cause alone without message", SshException(withoutMessage), "EOFException", 5, true},
        {"cause and reason", SshException(withMessage, 9), "IOException", 9, true},
        {"foreign cause and reason", SshException(std::make_exception_ptr(std::runtime_error("r")), 13),
         "std::runtime_error", 13, true},
        {"empty message is kept", SshException("", 7), "", 7, false},
    };
    for (const auto& c : cases) {
        // The label streamed with each check names the failing row, since all rows share these
        // lines.
        EXPECT_EQ(c.error.getMessage(), std::optional<std::string>(c.message)) << c.what;
        EXPECT_EQ(c.error.getReason(), c.reason) << c.what;
        EXPECT_EQ(c.error.getCause() != nullptr, c.hasCause) << c.what;
    }
    // The cause is kept as the very same exception object, not as a new one.
    EXPECT_EQ(SshException(withMessage).getCause(), withMessage);
    EXPECT_EQ(SshException::INTERNAL_ERROR, 5);
}

TEST(SshExceptionTest, ReportsAsItsOwnTypeWithItsChain) {
    auto e = std::make_exception_ptr(SshException("Failed to read key blob", SshException::INTERNAL_ERROR,
                                                  std::make_exception_ptr(EOFException())));
    EXPECT_EQ(errorTypeName(e), "SshException");
    // The chain is printed from the outside in, one line per error. EOFException has no message,
    // so its line ends after the type name.
    EXPECT_EQ(formatErrorChain(e), "SshException: Failed to read key blob\nCaused by: EOFException\n");
    // Callers that catch the library's base type must also get this error.
    EXPECT_THROW(std::rethrow_exception(e), Exception);
}
