// Process-wide runtime services: the error chain, system properties, shutdown hooks and named
// threads. Tests of process-wide first-use or once-only behaviour run in a child process.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/util/Exceptions.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/SystemProperties.h"
#include "common/util/Threads.h"

using namespace quorlin::common;

namespace {
// The argument is taken by value, so the pointer holds a copy under its static type E. Calls nest:
// the result of an inner make() is the cause passed to the next error's constructor, which builds
// a chain from the root outwards.
template <typename E>
std::exception_ptr make(E e) {
    return std::make_exception_ptr(std::move(e));
}
}  // namespace

TEST(Errors, ChainsCarryTypeNamesCausesAndSuppressedErrors) {
    IOException outer("outer", make(IllegalStateException("inner", make(std::runtime_error("root")))));
    // Has to come before the make(outer) below: that call copies outer, and the text expected from
    // e includes this error.
    outer.addSuppressed(make(EOFException()));
    auto e = make(outer);
    EXPECT_EQ(errorTypeName(e), "IOException");
    EXPECT_EQ(outer.toString(), "IOException: outer");
    // Suppressed errors are listed, indented by a tab, under the error that holds them and before
    // its cause. The library's own types appear without their namespace, while std::runtime_error
    // keeps its prefix.
    EXPECT_EQ(formatErrorChain(e),
              "IOException: outer\n"
              "\tSuppressed: EOFException\n"
              "Caused by: IllegalStateException: inner\n"
              "Caused by: std::runtime_error: root\n");
    // An error without a message reports nullopt, not an empty text, and what() then falls back to
    // the type name.
    EXPECT_EQ(errorMessage(make(EOFException())), std::nullopt);
    EXPECT_STREQ(EOFException().what(), "EOFException");
    EXPECT_EQ(errorMessage(make(std::runtime_error("x"))), "x");
    EXPECT_EQ(errorCause(make(std::runtime_error("x"))), nullptr);
    // An error made from a cause alone describes the cause.
    IOException wrapped(make(NumberFormatException("For input string: \"x\"")));
    EXPECT_EQ(wrapped.getMessage(), "NumberFormatException: For input string: \"x\"");
    // Kinds are caught by their bases.
    EXPECT_THROW(throw NumberFormatException(), IllegalArgumentException);
    EXPECT_THROW(throw AEADBadTagException(), GeneralSecurityException);
    EXPECT_THROW(throw EOFException(), IOException);

    testing::internal::CaptureStderr();
    swallowErrors("worker", [] { throw IllegalStateException("stop"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "worker: IllegalStateException: stop\n");

    // What reaches a terminal or a log has a peer's control characters escaped, line breaks that
    // would forge a cause included; the chain's own line breaks and indenting tabs stay.
    IOException hostile("algorithm \x1b[2J\x1b]0;owned\x07 unknown\nCaused by: forged",
                        make(IllegalStateException("tab\there")));
    hostile.addSuppressed(make(EOFException("\xc2\x9b""31m")));
    const std::string printable =
        "IOException: algorithm \\x1b[2J\\x1b]0;owned\\x07 unknown\\nCaused by: forged\n"
        "\tSuppressed: EOFException: \\u009b31m\n"
        "Caused by: IllegalStateException: tab\\there\n";
    EXPECT_EQ(printableErrorChain(make(hostile)), printable);
    testing::internal::CaptureStderr();
    printErrorChain(make(hostile));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), printable);
    testing::internal::CaptureStderr();
    swallowErrors("worker", [&] { throw hostile; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "worker: " + printable);
}

TEST(SystemPropertiesTest, SetGetAndClear) {
    EXPECT_FALSE(SystemProperties::get("quorlin.test.absent").has_value());
    EXPECT_EQ(SystemProperties::get("quorlin.test.absent", "fallback"), "fallback");
    SystemProperties::set("quorlin.test.key", "v1");
    SystemProperties::set("quorlin.test.key", "v2");
    EXPECT_EQ(SystemProperties::get("quorlin.test.key"), "v2");
    EXPECT_TRUE(SystemProperties::contains("quorlin.test.key"));
    EXPECT_EQ(SystemProperties::snapshot().at("quorlin.test.key"), "v2");
    SystemProperties::set("quorlin.test.empty", "");
    EXPECT_EQ(SystemProperties::get("quorlin.test.empty", "fallback"), "");  // set but empty is not absent
    SystemProperties::clear("quorlin.test.key");
    SystemProperties::clear("quorlin.test.empty");
    SystemProperties::clear("quorlin.test.never-set");
    EXPECT_FALSE(SystemProperties::contains("quorlin.test.key"));
}

TEST(SystemPropertiesDeathTest, SeededOnFirstUseFromEnvironmentEntriesWithADot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where nothing read them yet
    // The variables must be set before the first get(), since that call does the seeding. The
    // value one=two shows that an entry is cut at its first equals sign only, and HOME arrives as
    // user.home. The child exits with 0 either way, so the verdict lies in the text matched on
    // standard error.
    EXPECT_EXIT(
        {
            ::setenv("quorlin.seed.a", "one=two", 1);
            ::setenv("QUORLIN_SEED_PLAIN", "x", 1);
            ::setenv("HOME", "/tmp/seeded-home", 1);
            ::setenv("user.dir", "/from/environment", 1);
            bool ok = SystemProperties::get("quorlin.seed.a") == std::optional<std::string>("one=two") &&
                      !SystemProperties::contains("QUORLIN_SEED_PLAIN") &&
                      SystemProperties::get("user.home") == std::optional<std::string>("/tmp/seeded-home") &&
                      SystemProperties::get("user.dir") == std::optional<std::string>("/from/environment") &&
                      !SystemProperties::get("user.name", "").empty();
            ::setenv("quorlin.seed.late", "x", 1);  // seeding happens once
            ok = ok && !SystemProperties::contains("quorlin.seed.late");
            std::fprintf(stderr, ok ? "seeding-ok\n" : "seeding-wrong\n");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "seeding-ok");
}

TEST(ShutdownHooksDeathTest, RunOnceInReverseOrderAndSurviveFailingHooks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Hooks run from the last added to the first: third appends 3, boom throws and is reported,
    // first appends 1. The second runAll() adds nothing and the late hook appends L, hence 31L.
    // Leaving through _Exit skips exit handlers, so what is seen comes from the explicit calls.
    EXPECT_EXIT(
        {
            std::string order;
            ShutdownHooks::add("first", [&] { order += "1"; });
            ShutdownHooks::add("boom", [] { throw IllegalStateException("hook failed"); });
            auto removed = ShutdownHooks::add("removed", [&] { order += "x"; });
            ShutdownHooks::add("third", [&] { order += "3"; });
            ShutdownHooks::remove(removed);
            bool before = ShutdownHooks::hasRun();
            ShutdownHooks::runAll();
            ShutdownHooks::runAll();
            ShutdownHooks::add("late", [&] { order += "L"; });  // after the run: runs at once
            std::fprintf(stderr, "order=%s before=%d after=%d\n", order.c_str(), before, ShutdownHooks::hasRun());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "boom: IllegalStateException: hook failed.*order=31L before=0 after=1");
}

TEST(ShutdownHooksDeathTest, RunAtProcessExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing calls runAll() here: std::exit alone has to trigger the hook, and the status 3 must
    // survive it.
    EXPECT_EXIT(
        {
            ShutdownHooks::add("exit-hook", [] { std::fprintf(stderr, "exit-hook-ran\n"); });
            std::exit(3);
        },
        testing::ExitedWithCode(3), "exit-hook-ran");
}

TEST(ThreadsTest, ThreadsCarryTheirNamesAndSwallowEscapingErrors) {
    EXPECT_EQ(Threads::currentName(), "main");
    std::string seen;
    char kernelName[32] = {};
    // The lambda writes to locals of this test, so join() has to come before they are read; it
    // also makes the writes visible to this thread.
    Threads::start("SSHD-TRANSFER-17-long-name", [&] {
        seen = Threads::currentName();
        pthread_getname_np(pthread_self(), kernelName, sizeof kernelName);
    }).join();
    EXPECT_EQ(seen, "SSHD-TRANSFER-17-long-name");
    EXPECT_STREQ(kernelName, "SSHD-TRANSFER-1");  // the kernel keeps 15 characters

    std::string unnamed;
    // A thread not started through Threads::start gets a generated name; rfind with position 0
    // tests for the prefix alone.
    std::thread([&] { unnamed = Threads::currentName(); }).join();
    EXPECT_EQ(unnamed.rfind("Thread-", 0), 0u);

    testing::internal::CaptureStderr();
    // An exception leaving a plain std::thread would end the process through std::terminate, so
    // start() has to catch it and report it under the thread's name. Joining first makes sure the
    // line is written before the capture is read.
    Threads::start("failing", [] { throw IOException("lost"); }).join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failing: IOException: lost\n");
}
