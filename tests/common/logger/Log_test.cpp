/*
 * Checks how the static Log facade routes entries between a context bound to the current thread
 * and the process-wide default, then the exact text that prepareLog builds, and last the console
 * sink by itself. The facade tests share the default context, so they call loadFile() to drop
 * sinks left enabled, and again after switching the console on. Output is judged by capturing
 * stdout, which must be running before the entry is logged.
 */
#include "common/logger/Log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/logger/DefaultLoggerContext.h"
#include "common/util/Exceptions.h"
#include "common/util/Threads.h"
#include "LogTestSupport.h"

using namespace quorlin::common;
using quorlin::test::defaultContext;

namespace {

// Stands in for a sink and keeps calls in a form that can be compared: level, unformatted message
// and first argument, as in "ERROR:failure {}|7". Further arguments and the exception are not
// recorded.
struct Recording : LoggerContext {
    Log::Level level;
    std::vector<std::string> entries;
    explicit Recording(Log::Level l) : level(l) {}
    void close() override {}
    bool isLogging(Log::Level l) override { return AbstractLoggingContext::admits(level, l); }
    void log(Log::Level l, std::string_view m, std::exception_ptr, const std::vector<std::string>& a) override {
        std::string e(Log::name(l));
        e.append(":").append(m);
        if (!a.empty()) e.append("|").append(a[0]);
        entries.push_back(e);
    }
    // Stored as a backslash and an n, so that a newline() call shows up as an entry of its own.
    void newline() override { entries.push_back("\\n"); }
    void raw(Log::Level l, std::string_view t) override { entries.push_back("raw:" + std::string(t)); }
};

// Reveals whether an argument was turned into text. The count lives behind a pointer, so toString
// can be const and copies of the object add to the same number.
struct Counting {
    int* calls;
    std::string toString() const {
        ++*calls;
        return "counted";
    }
};

// The message part of an entry (after the header).
std::string messageOf(const std::string& entry) {
    // Cuts at the first " - ", which ends the header as long as the thread name does not contain
    // one. The entry's closing line feed stays, so expected texts carry it too.
    auto p = entry.find(" - ");
    return p == std::string::npos ? entry : entry.substr(p + 3);
}

TEST(LogFacade, NothingIsEnabledOrWrittenWithoutSinksAndArgumentsAreNotFormatted) {
    defaultContext().loadFile();
    for (auto l : {Log::Level::ERROR, Log::Level::WARN, Log::Level::INFO, Log::Level::DEBUG, Log::Level::TRACE})
        EXPECT_FALSE(Log::isLevelEnabled(l)) << Log::name(l);
    int calls = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The argument is an object, not a string, so a count of 0 shows that the facade asks about
    // the level before it converts anything.
    Log::error("nothing {}", Counting{&calls});
    Log::raw(Log::Level::INFO, "raw text");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls, 0);
}

TEST(LogFacade, BoundContextTakesWhatItAdmitsAndTheRestGoesToTheDefault) {
    auto& defaults = defaultContext();
    defaults.loadFile();
    defaults.enableConsole(Log::Level::DEBUG);
    Recording bound(Log::Level::ERROR);
    // The facade is handed the address of a local object, so the binding has to be cleared before
    // this function returns. A binding left behind would point later tests on this thread at a
    // dead object.
    Log::setupCurrentContext(&bound);
    testing::internal::CaptureStdout();
    Log::error("failure {}", 7);
    Log::debug("detail {}", "x");
    Log::raw(Log::Level::ERROR, "dump");
    std::string out = testing::internal::GetCapturedStdout();
    Log::clearCurrentContext();
    // Cleanup comes before the checks, so a failing one cannot leave the console enabled for the
    // next test.
    defaults.loadFile();

    // The bound context receives the pattern and the arguments separately, with 7 already turned
    // into text. A raw call arrives as two: the text, then newline(). The DEBUG entry is missing
    // because this context admits ERROR only.
    EXPECT_EQ(bound.entries, (std::vector<std::string>{"ERROR:failure {}|7", "raw:dump", "\\n"}));
    EXPECT_EQ(quorlin::test::countOf(out, "detail x\n"), 1u);
    // What the bound context takes is not also passed to the default, although the console there
    // would admit it.
    EXPECT_EQ(out.find("failure"), std::string::npos);
    // Another thread has no binding: everything goes to the default context there.
    bool enabled = true;
    std::thread([&] { enabled = Log::isErrorEnabled(); }).join();
    EXPECT_FALSE(enabled);
}

TEST(LogFacade, ExceptionPtrFirstArgumentIsTheErrorAndFollowsTheEntry) {
    auto& defaults = defaultContext();
    defaults.loadFile();
    defaults.enableConsole(Log::Level::INFO);
    testing::internal::CaptureStdout();
    auto cause = std::make_exception_ptr(EOFException("stream ended"));
    // The exception does not use up a placeholder: "socket" fills the first {}.
    Log::warn("Reading {} failed", std::make_exception_ptr(IOException("read failed", cause)), "socket");
    std::string out = testing::internal::GetCapturedStdout();
    defaults.loadFile();
    std::string entry = out.substr(out.find("Reading"));
    // The chain is printed outermost first, one error per line, with type names free of their
    // namespace. The second line feed at the end leaves a blank line after the chain.
    EXPECT_EQ(entry, "Reading socket failed\nIOException: read failed\nCaused by: EOFException: stream ended\n\n");
}

TEST(PrepareLog, PlaceholdersFollowTheRules) {
    // Placeholders are filled from left to right, one argument each. Surplus arguments are dropped
    // and surplus placeholders stay as {}: with "are" and "2" for three places, the third is
    // printed unchanged.
    struct Case {
        const char* message;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"Connection {} is now authenticated", {"c1"}, "Connection c1 is now authenticated"},
        {"Reloaded logging configuration {} [{}]", {"logging.properties", "/x/logging.properties"},
         "Reloaded logging configuration logging.properties [/x/logging.properties]"},
        {"There {} now {} active connections on {} connection manager", {"are", "2"},
         "There are now 2 active connections on {} connection manager"},
        {"Connection {} is now authenticated", {"c1", "extra"}, "Connection c1 is now authenticated"},
        {"Braces {} kept", {}, "Braces {} kept"},
        {"No placeholders", {"unused"}, "No placeholders"},
        {"{}{}", {"a", "b"}, "ab"},
        {"null {}", {Log::argText(static_cast<const char*>(nullptr))}, "null null"},
        {"sep {} n {}", {Log::argText(':'), Log::argText(7)}, "sep : n 7"},
    };
    for (const auto& c : cases) {
        std::string entry = DefaultLoggerContext::prepareLog(Log::Level::INFO, c.message, nullptr, c.args);
        EXPECT_EQ(messageOf(entry), std::string(c.expected) + "\n") << c.message;
    }
}

TEST(PrepareLog, AnAttachedErrorChainIsEscapedLikeOtherOutsideText) {
    // A peer's text inside an error's message must not reach a log file as terminal controls or
    // as extra lines that read like entries of their own.
    auto cause = std::make_exception_ptr(IOException("peer said \x1b[2J\nERROR - forged"));
    auto error = std::make_exception_ptr(IOException("Connection closed", cause));
    std::string entry = DefaultLoggerContext::prepareLog(Log::Level::WARN, "Lost {}", error, {"c1"});
    // The ESC byte comes out as the four characters \x1b and the line feed inside the message as
    // \n in two characters. The line feeds between the errors are the formatter's own and stay
    // real.
    EXPECT_EQ(messageOf(entry),
              "Lost c1\nIOException: Connection closed\nCaused by: IOException: peer said \\x1b[2J\\nERROR - forged\n\n");
}

TEST(PrepareLog, HeaderLayoutPadsThreadAndLevel) {
    // The date, including its trailing space, is 25 characters long, which is why the comparisons
    // below start at offset 25.
    const std::regex date(R"(^\d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2},\d{3} )");
    std::string longName(25, 'n');
    std::string entries[3];
    // Runs in a thread of its own so that the names set here do not stay on the test's main
    // thread.
    std::thread([&] {
        Threads::setCurrentName("main");
        entries[0] = DefaultLoggerContext::prepareLog(Log::Level::INFO, "m", nullptr, {});
        entries[1] = DefaultLoggerContext::prepareLog(Log::Level::ERROR, "m", nullptr, {});
        Threads::setCurrentName(longName);
        entries[2] = DefaultLoggerContext::prepareLog(Log::Level::NONE, "m", nullptr, {});
    }).join();
    for (const auto& e : entries) EXPECT_TRUE(std::regex_search(e, date)) << e;
    const std::string pad(16, ' ');
    // The thread name is right-aligned in 20 columns, 16 spaces plus "main". The level is
    // right-aligned too, in the 7 columns after the bracket, so INFO gets three spaces and ERROR
    // two.
    EXPECT_EQ(entries[0].substr(25), std::string("[").append(pad).append("main]   INFO - m\n"));
    EXPECT_EQ(entries[1].substr(25), std::string("[").append(pad).append("main]  ERROR - m\n"));
    // A name of 25 characters exceeds the 20 columns and is printed whole, not cut, so the columns
    // after it shift.
    EXPECT_EQ(entries[2].substr(25), std::string("[").append(longName).append("]   NONE - m\n"));
}

TEST(ConsoleSink, LevelRawAndNewline) {
    ConsoleLoggingContext console(Log::Level::INFO);
    testing::internal::CaptureStdout();
    // Unlike the file sink, the console applies its level itself: DEBUG handed straight to it is
    // dropped.
    console.log(Log::Level::DEBUG, "hidden", nullptr, {});
    console.log(Log::Level::ERROR, "shown", nullptr, {});
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(messageOf(logged), "shown\n");

    testing::internal::CaptureStdout();
    console.raw(Log::Level::INFO, "line1\nline2");
    console.newline();
    console.raw(Log::Level::TRACE, "not admitted");
    console.newline();
    std::string raw = testing::internal::GetCapturedStdout();
    auto header = raw.substr(0, raw.find('\n'));
    EXPECT_NE(header.find("  INFO - "), std::string::npos);
    // The refused TRACE text leaves no trace, but the newline() after it still counts. The three
    // line feeds after "line2" are the end of the raw text plus one for each newline() call.
    EXPECT_EQ(raw.substr(header.size()), "\nline1\nline2\n\n\n");
}

}  // namespace
