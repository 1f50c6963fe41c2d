/*
 * Checks how the default logger context turns its settings into sinks and levels, and how it
 * reacts when the settings are unusable or change. Building a context reads the settings file, or
 * the system properties if there is none, opens the console or file sink and logs a "Reloaded
 * logging configuration" entry. Several tests count that entry to learn how often the settings
 * were applied. Properties and output capture must be set up before the context is built, because
 * the constructor already reads and writes. Tests about threads and process end run in a child
 * process and report through its exit status.
 */
#include "common/logger/DefaultLoggerContext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "LogTestSupport.h"
#include "common/logger/FileLoggingContext.h"
#include "common/logger/FileWatchingService.h"
#include "common/logger/PropertiesFormat.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/SystemProperties.h"
#include "common/util/Threads.h"
#include "support/ScopedProperties.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"

using namespace quorlin::common;
using quorlin::test::countOf;
using quorlin::test::readTextFile;
using quorlin::test::ScopedProperties;
using quorlin::test::TempDir;
using quorlin::test::threadsNamed;
using quorlin::test::threadsNamedAfterJoin;
using quorlin::test::writeFile;

namespace {

// A context over the given settings file, not watched unless asked.
std::unique_ptr<DefaultLoggerContext> contextFor(ScopedProperties& props, const std::string& settings,
                                                 bool watch = false) {
    // Both properties have to be in place before the constructor runs. The second is phrased the
    // other way round: "true" means no watching.
    props.set("mirvane.log.config", settings);
    props.set("mirvane.log.nothread", watch ? "false" : "true");
    return std::make_unique<DefaultLoggerContext>();
}

std::map<std::string, std::string> parse(const std::string& text) {
    std::map<std::string, std::string> m;
    properties::load(text, m);
    return m;
}

TEST(PropertiesFormat, SeparatorsCommentsContinuationsAndEscapes) {
    auto m = parse(
        "# comment\n"
        "  ! another = comment\n"
        "\n"
        "a=1\n"
        "b : 2\n"
        "c 3\n"
        "  d\t=  spaced value  \n"
        "long = one, \\\n"
        "       two, \\\r\n"
        "       three\n"
        "esc\\ key\\=x = tab\\there\\nnl\\u0041\\\\\n"
        "latin = caf\xe9\n"
        "empty\n"
        "dup = first\n"
        "dup = last\r"
        "cr = mac");
    EXPECT_EQ(m.at("a"), "1");
    EXPECT_EQ(m.at("b"), "2");
    EXPECT_EQ(m.at("c"), "3");
    // Blanks before a value are dropped, blanks after it are kept.
    EXPECT_EQ(m.at("d"), "spaced value  ");
    // A continued line loses its leading blanks, but the blank before the backslash stays, which
    // gives "one, two" and not "one,two".
    EXPECT_EQ(m.at("long"), "one, two, three");
    EXPECT_EQ(m.at("esc key=x"), "tab\there\nnlA\\");
    // Input bytes are taken as Latin-1: the single byte e9 comes out as the UTF-8 pair c3 a9.
    EXPECT_EQ(m.at("latin"), "caf\xc3\xa9");
    EXPECT_EQ(m.at("empty"), "");
    EXPECT_EQ(m.at("dup"), "last");
    // A lone \r ended the line before this one, and the last line needs no line end.
    EXPECT_EQ(m.at("cr"), "mac");
    EXPECT_EQ(m.count("!"), 0u);
    // Ten keys, with the two "dup" lines counting once and neither comment turning into a key.
    EXPECT_EQ(m.size(), 10u);
    EXPECT_THROW(parse("bad = \\u12G4"), IllegalArgumentException);
}

TEST(DefaultContext, TokenReplacementExpandsOnlyKnownNames) {
    auto lookup = [](const std::string& n) -> std::optional<std::string> {
        if (n == "home") return "/home/u";
        // A known name with empty text makes its token vanish, while nullopt, an unknown name,
        // leaves the token standing as written.
        if (n == "empty") return "";
        if (n == "loop") return "${home}";
        return std::nullopt;
    };
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"${home}/logs/velmora.log", "/home/u/logs/velmora.log"},
        {"${missing}/velmora.log", "${missing}/velmora.log"},
        {"a${empty}b", "ab"},
        {"${loop}", "${home}"},  // replacements are not scanned again
        {"${home}${missing}${home}", "/home/u${missing}/home/u"},
        {"${unterminated", "${unterminated"},
        {"plain", "plain"},
    };
    for (auto& c : cases) EXPECT_EQ(DefaultLoggerContext::processTokenReplacements(c.in, lookup), c.out) << c.in;
}

TEST(DefaultContext, WithoutSettingsFileTheSystemPropertiesSwitchTheConsoleOn) {
    TempDir dir;
    ScopedProperties props;
    {
        auto ctx = contextFor(props, dir.file("logging.properties"));
        // With no sink there is nowhere to write, so not even ERROR counts as enabled.
        EXPECT_TRUE(ctx->getSinks().empty());
        EXPECT_FALSE(ctx->isLogging(Log::Level::ERROR));
    }
    props.set("mirvane.log.console", "TRUE");
    // Capturing starts before the context is built, since the entries checked below are written by
    // its constructor.
    testing::internal::CaptureStdout();
    auto ctx = contextFor(props, dir.file("logging.properties"));
    ctx->enableConsole(Log::Level::TRACE);  // a second console is not added
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ctx->getSinks().size(), 1u);
    // The level is still INFO: the refused second console did not bring its TRACE level in either.
    EXPECT_TRUE(ctx->isLogging(Log::Level::INFO));
    EXPECT_FALSE(ctx->isLogging(Log::Level::DEBUG));
    auto first = out.find("  INFO - Console logging enabled\n");
    auto second = out.find("  INFO - Reloaded logging configuration logging.properties [" +
                           dir.file("logging.properties") + "]\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    // The console is announced before the reload entry, so it is already open when that entry is
    // logged.
    EXPECT_LT(first, second);
}

TEST(DefaultContext, ASettingsFileHidesTheSystemPropertiesButServesExpansion) {
    TempDir dir;
    ScopedProperties props;
    props.set("mirvane.log.console", "true");
    props.set("quorlin.test.logdir", dir.file("expanded"));
    writeFile(dir.file("logging.properties"),
              "mirvane.log.file=true\n"
              "mirvane.log.file.level=DEBUG\n"
              "mirvane.log.file.path=${quorlin.test.logdir}/app.log\n");
    auto ctx = contextFor(props, dir.file("logging.properties"));
    auto sinks = ctx->getSinks();
    ASSERT_EQ(sinks.size(), 1u);
    // The path is a matter of the file sink alone, so the general sink is cast to it first.
    auto* file = dynamic_cast<FileLoggingContext*>(sinks[0].get());
    ASSERT_NE(file, nullptr);
    // The token in the path was filled in from a system property.
    EXPECT_EQ(file->getFile(), dir.file("expanded") + "/app.log");
    // The system property says "true", but once a settings file exists a key missing from it gives
    // the caller's default.
    EXPECT_EQ(ctx->getProperty("mirvane.log.console", "false"), "false");
    EXPECT_TRUE(ctx->isLogging(Log::Level::DEBUG));
    EXPECT_FALSE(ctx->isLogging(Log::Level::TRACE));
    ctx->log(Log::Level::DEBUG, "entry {}", nullptr, {"one"});
    // The entry is read back while the context is still open, so it must have reached the file by
    // the time log returns.
    EXPECT_NE(readTextFile(file->getFile()).find("DEBUG - entry one\n"), std::string::npos);
}

TEST(DefaultContext, UnusableSettingsAreReportedAndTheDefaultsApply) {
    TempDir dir;
    ScopedProperties props;
    writeFile(dir.file("logging.properties"),
              "mirvane.log.console=true\n"
              "mirvane.log.console.level=debug\n"
              "mirvane.log.file=true\n"
              "mirvane.log.file.path=" + dir.file("v.log") + "\n"
              "mirvane.log.file.maxFiles=ten\n"
              "mirvane.log.file.maxSize=10 MB\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto ctx = contextFor(props, dir.file("logging.properties"));
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    // Level names are case-sensitive, so "debug" is refused and the console stays at INFO.
    EXPECT_EQ(countOf(err, "Invalid logging level \"debug\" for mirvane.log.console.level"), 1u) << err;
    EXPECT_EQ(countOf(err, "mirvane.log.file.maxFiles"), 1u) << err;
    EXPECT_EQ(countOf(err, "Invalid input 10 MB"), 1u) << err;
    // A bad level, count or size costs only that setting; both sinks are still opened.
    ASSERT_EQ(ctx->getSinks().size(), 2u);
    EXPECT_TRUE(ctx->isLogging(Log::Level::INFO));
    EXPECT_FALSE(ctx->isLogging(Log::Level::DEBUG));
    EXPECT_NE(out.find("Reloaded logging configuration"), std::string::npos);
}

TEST(DefaultContext, FileLimitsOutOfRangeAreReportedAndTheDefaultsApply) {
    // The rows probe both ends of each range: 1 to 1000 files, and 64 KiB (65536 bytes, so 65535
    // is refused) to 1 TiB.
    struct {
        const char* maxFiles;
        const char* maxSize;
        const char* reported;  // the setting whose value is refused, if any
    } cases[] = {
        {"2147483647", "20MB", "mirvane.log.file.maxFiles \"2147483647\""},
        {"0", "20MB", "mirvane.log.file.maxFiles \"0\""},
        {"1001", "20MB", "mirvane.log.file.maxFiles \"1001\""},
        {"10", "1", "mirvane.log.file.maxSize \"1\""},
        {"10", "65535", "mirvane.log.file.maxSize \"65535\""},
        {"10", "2TiB", "mirvane.log.file.maxSize \"2TiB\""},
        {"1000", "64KiB", nullptr},
        {"1", "1TiB", nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ScopedProperties props;
        writeFile(dir.file("logging.properties"), "mirvane.log.file=true\nmirvane.log.file.path=" + dir.file("v.log") +
                                                      "\nmirvane.log.file.maxFiles=" + c.maxFiles +
                                                      "\nmirvane.log.file.maxSize=" + c.maxSize + "\n");
        testing::internal::CaptureStderr();
        auto ctx = contextFor(props, dir.file("logging.properties"));
        std::string err = testing::internal::GetCapturedStderr();
        // A refused limit does not cost the sink, which is opened with the default in its place.
        EXPECT_EQ(ctx->getSinks().size(), 1u) << c.maxFiles << " " << c.maxSize;
        if (c.reported) {
            EXPECT_EQ(countOf(err, std::string("Invalid ") + c.reported), 1u) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // Each entry is far below 64 KiB: nothing is rolled over.
        for (int i = 0; i < 3; ++i) ctx->log(Log::Level::INFO, "entry", nullptr, {});
        // Had the refused size of "1" been applied, the second entry would have pushed the first
        // into this numbered file.
        EXPECT_FALSE(files::exists(dir.file("v.1.log"))) << c.maxFiles << " " << c.maxSize;
    }
}

TEST(DefaultContext, SettingsNamingAFileThatIsNotALogLeaveItAlone) {
    TempDir dir;
    ScopedProperties props;
    // An existing file with foreign content, named by the settings as if it were the log.
    const std::string credentials = dir.file("srv/config.json");
    files::createDirectories(dir.file("srv"));
    writeFile(credentials, "{\"accessToken\": \"v1:sealed\"}\n");
    // The smallest limits are asked for, so that any rolling over or trimming would show at once
    // in the file.
    writeFile(dir.file("logging.properties"), "mirvane.log.file=true\nmirvane.log.file.path=" + credentials +
                                                  "\nmirvane.log.file.maxFiles=1\nmirvane.log.file.maxSize=1\n");
    testing::internal::CaptureStderr();
    auto ctx = contextFor(props, dir.file("logging.properties"));
    ctx->log(Log::Level::ERROR, "entry", nullptr, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error logging to file\n"), std::string::npos) << err;
    EXPECT_NE(err.find("it holds something other than log entries"), std::string::npos) << err;
    // The sink is turned down as a whole, so the ERROR entry above goes nowhere and the file keeps
    // its contents.
    EXPECT_TRUE(ctx->getSinks().empty());
    EXPECT_EQ(readTextFile(credentials), "{\"accessToken\": \"v1:sealed\"}\n");
    EXPECT_FALSE(files::exists(dir.file("srv/config.1.json")));
}

TEST(DefaultContext, SettingsAreReadOnlyFromARegularFileInTheSettingsFolder) {
    TempDir dir;
    ScopedProperties props;
    // Without "mirvane.log.config" the name "logging.properties" is taken in the settings folder.
    props.set("mirvane.settingsFolder", dir.path());
    // No watcher is needed, as these contexts are built directly and their settings do not change.
    props.set("mirvane.log.nothread", "true");
    writeFile(dir.file("logging.properties"), "mirvane.log.file=true\nmirvane.log.file.path=" + dir.file("own.log") + "\n");
    {
        auto ctx = std::make_unique<DefaultLoggerContext>();
        EXPECT_EQ(ctx->getSettingsFile(), dir.file("logging.properties"));
        EXPECT_EQ(ctx->getSinks().size(), 1u);
    }
    // A FIFO in the file's place would hold a blocking reader for ever.
    TempDir other;
    // Nothing ever writes to this pipe, so opening it for a plain blocking read would hang the
    // test.
    ASSERT_EQ(::mkfifo(other.file("logging.properties").c_str(), 0600), 0);
    props.set("mirvane.settingsFolder", other.path());
    testing::internal::CaptureStderr();
    auto ctx = std::make_unique<DefaultLoggerContext>();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot read the logging settings " + other.file("logging.properties")), std::string::npos) << err;
    EXPECT_NE(err.find("it is not a regular file"), std::string::npos) << err;
    EXPECT_TRUE(ctx->getSinks().empty());
}

TEST(DefaultContext, UnwritableLogFileLeavesTheOtherSinks) {
    TempDir dir;
    ScopedProperties props;
    // A regular file where the log's folder should be makes creating that folder fail even for a
    // user with all permissions.
    writeFile(dir.file("blocker"), "a file, not a folder");
    props.set("mirvane.log.console", "true");
    props.set("mirvane.log.file", "true");
    props.set("mirvane.log.file.path", dir.file("blocker") + "/v.log");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto ctx = contextFor(props, dir.file("logging.properties"));
    std::string err = testing::internal::GetCapturedStderr();
    // Ends the capture; the console text itself is not of interest here.
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("Error logging to file\n"), std::string::npos) << err;
    EXPECT_EQ(ctx->getSinks().size(), 1u);
}

TEST(FileWatcher, ReloadsOnEachChangeOfTheSettingsFileOnly) {
    TempDir dir;
    ScopedProperties props;
    std::string settings = dir.file("logging.properties");
    std::string log = dir.file("watched.log");
    std::string body = "mirvane.log.file=true\nmirvane.log.file.path=" + log + "\n";
    writeFile(settings, body);
    auto ctx = contextFor(props, settings, true);
    // Each reload leaves one entry in the log file, so counting entries counts reloads.
    auto reloads = [&] { return countOf(readTextFile(log), "Reloaded logging configuration"); };
    auto waitFor = [&](std::size_t n) {
        // Polls for up to 3000 * 10 ms = 30 s, so a slow machine delays the test and does not fail
        // it. The count is returned so that extra reloads show too.
        for (int i = 0; i < 3000 && reloads() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reloads();
    };
    // Building the context accounts for the first entry.
    ASSERT_EQ(reloads(), 1u);

    // Another file in the same folder changes first; a reload for it would push the count past 2.
    writeFile(dir.file("unrelated.txt"), "x");
    writeFile(settings, body + "mirvane.log.file.level=DEBUG\n");
    EXPECT_EQ(waitFor(2), 2u);
    // Leaves time for a late second reload, as writing one file can raise several change events.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(reloads(), 2u);
    EXPECT_TRUE(ctx->isLogging(Log::Level::DEBUG));

    // Saving by renaming a new file over the old one counts as a change too.
    writeFile(dir.file("tmp.properties"), body);
    // The rename puts a different file under the old name, so a watch tied to the old file itself
    // would miss this and any later change.
    ASSERT_EQ(::rename(dir.file("tmp.properties").c_str(), settings.c_str()), 0);
    EXPECT_EQ(waitFor(3), 3u);
    // The new file has no level line, so the level must return to its default and not stay at
    // DEBUG.
    EXPECT_FALSE(ctx->isLogging(Log::Level::DEBUG));
}

TEST(FileWatcherDeathTest, NoThreadIsLeftAfterTheShutdownHooks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    std::string settings = dir.file("logging.properties");
    std::string log = dir.file("exit.log");
    writeFile(settings, "mirvane.log.file=true\nmirvane.log.file.path=" + log + "\n");
    // The child logs once, which builds the default context and its watcher, waits for the thread
    // to appear, and then runs the hooks. Status 0 needs the entry in the log, one watcher thread
    // before and none after; a failure gives 10 plus the number left over. The thread name is cut
    // to 15 characters, the most Linux keeps.
    EXPECT_EXIT(
        {
            SystemProperties::set("mirvane.log.config", settings);
            SystemProperties::clear("mirvane.log.nothread");
            Log::info("before exit {}", 1);
            bool watching = FileWatchingService::getInstance().isRunning();
            int before = 0;  // a new thread names itself once it runs
            for (int i = 0; i < 2000 && (before = threadsNamed("FileWatchingSer")) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ShutdownHooks::runAll();
            int after = threadsNamedAfterJoin("FileWatchingSer");
            bool logged = readTextFile(log).find("INFO - before exit 1\n") != std::string::npos;
            std::filesystem::remove_all(dir.path());  // the child ends without destructors
            std::_Exit(watching && logged && before == 1 && after == 0 ? 0 : 10 + after);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Watch descriptors of this process.
int inotifyDescriptors() {
    int n = 0;
    // Linux lists the open descriptors of a process here as symbolic links, and the link text
    // tells what kind each one is.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed while the folder is being listed. With an error code that
        // link reads as empty and is not counted, where the other form of the call would throw.
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

TEST(FileWatcherDeathTest, AWatcherThatCannotStartIsReportedOnceAndLoggingGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    std::string log = dir.file("unwatched.log");
    // The first three entries are logged while no thread can be started, the fourth after that is
    // possible again. Every check has a bit of its own in the exit status, so a status of 5 means
    // 1 + 4: the report did not appear exactly once, and the context was not built exactly once.
    // The watcher must also leave no descriptor or thread behind.
    EXPECT_EXIT(
        {
            SystemProperties::set("mirvane.log.config", dir.file("logging.properties"));
            SystemProperties::clear("mirvane.log.nothread");
            SystemProperties::set("mirvane.log.file", "true");
            SystemProperties::set("mirvane.log.file.path", log);
            testing::internal::CaptureStderr();
            {
                Threads::RefuseStartsForTesting refuse;
                for (int i = 0; i < 3; ++i) Log::info("entry {}", i);
            }
            Log::info("entry {}", 3);
            std::string err = testing::internal::GetCapturedStderr();
            std::string text = readTextFile(log);
            int code = 0;
            if (countOf(err, "Logging context could not be initialized!\n") != 1) code |= 1;
            if (countOf(err, "Logging failed") != 0) code |= 2;
            if (countOf(text, "Reloaded logging configuration") != 1) code |= 4;  // built once
            for (int i = 0; i < 4; ++i)
                if (countOf(text, "INFO - entry " + std::to_string(i) + "\n") != 1) code |= 8;
            if (inotifyDescriptors() != 0) code |= 16;
            if (threadsNamed("FileWatchingSer") != 0) code |= 32;
            std::filesystem::remove_all(dir.path());  // the child ends without destructors
            std::_Exit(code);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FileWatcherDeathTest, NoWatcherThreadWhenNothreadIsSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The property is accepted in capitals. The pause gives a wrongly started thread time to run
    // and take its name, without which it would not be counted.
    EXPECT_EXIT(
        {
            SystemProperties::set("mirvane.log.config", "/nonexistent-quorlin-test/logging.properties");
            SystemProperties::set("mirvane.log.nothread", "TRUE");
            Log::getDefaultContext();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::_Exit(threadsNamed("FileWatchingSer") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
