/*
 * Drives the file log sink against real files in a temporary directory and judges it by reading
 * back what landed on disk. A test builds a sink, writes through log, raw or the lower-level
 * logToFile, and between writes may remove, rename, truncate or replace the file underneath it.
 * Problems surface in two ways: the constructor throws IOException, while a failed write on a sink
 * already open is reported on stderr, so the tests that expect one capture stderr around it. The
 * tests share no files, since each makes its own TempDir.
 */
#include "common/logger/FileLoggingContext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "LogTestSupport.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace quorlin::common;
using quorlin::test::countOf;
using quorlin::test::readTextFile;
using quorlin::test::TempDir;
using quorlin::test::writeFile;

namespace {

// The size comes before the file count here, but the constructor takes the count first. Both are
// integers, so a swapped pair compiles without complaint. The fixed 30000 sits in the idle-time
// position, where the idle test passes 40.
FileLoggingContext sink(const std::string& path, std::int64_t maxSize = 1 << 20, int maxFiles = 5) {
    return FileLoggingContext(Log::Level::INFO, path, maxFiles, maxSize, 30000);
}

TEST(FileSink, CreatesFolderAndFileWithOwnerOnlyModeAndWritesWhatItIsHanded) {
    TempDir dir;
    std::string path = dir.file("sub/deeper/velmora.log");
    FileLoggingContext file(Log::Level::ERROR, path, 3, 1000, 30000);
    // The mask drops the file-type bits and leaves the permissions. This runs before the first
    // write, so the constructor alone must have made both folders and the file.
    EXPECT_EQ(files::modeOf(path).value() & 0777, 0600u);
    // The level answers isLogging but does not filter log or raw: the INFO entries below still
    // reach a sink set to ERROR. Deciding by level is left to the caller.
    EXPECT_FALSE(file.isLogging(Log::Level::INFO));
    file.log(Log::Level::INFO, "written {}", nullptr, {"anyway"});
    file.raw(Log::Level::INFO, "raw body");
    file.newline();
    std::string text = readTextFile(path);
    EXPECT_NE(text.find("  INFO - written anyway\n"), std::string::npos);
    EXPECT_NE(text.find(" - \nraw body\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(FileSink, FollowsRemovalReplacementAndTruncationOfItsFile) {
    TempDir dir;
    std::string path = dir.file("app.log");
    auto file = sink(path);
    file.log(Log::Level::INFO, "first", nullptr, {});

    // Unlinking leaves an open descriptor attached to a file without a name, so writes through it
    // would vanish. The sink has to notice and create the path anew, which is why "first" is gone
    // from the new file.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    file.log(Log::Level::INFO, "after removal", nullptr, {});
    EXPECT_NE(readTextFile(path).find("after removal"), std::string::npos);
    EXPECT_EQ(readTextFile(path).find("first"), std::string::npos);

    // A rename moves the name but not the open file, so a sink that kept its descriptor would go
    // on writing into moved.log. The new entry must instead follow the text already in the file
    // now at the path.
    ASSERT_EQ(::rename(path.c_str(), dir.file("moved.log").c_str()), 0);
    writeFile(path, "someone else's\n");
    file.log(Log::Level::INFO, "after replacement", nullptr, {});
    EXPECT_EQ(readTextFile(dir.file("moved.log")).find("after replacement"), std::string::npos);
    EXPECT_NE(readTextFile(path).find("someone else's\n"), std::string::npos);
    EXPECT_NE(readTextFile(path).find("after replacement"), std::string::npos);

    // Truncation keeps the same file, so comparing file identity would not reveal it. Writing at a
    // remembered offset would leave a hole that reads back as zero bytes, hence the checks for
    // '\0' at the start and anywhere else.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    file.log(Log::Level::INFO, "after truncation", nullptr, {});
    std::string text = readTextFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0], '\0') << "written after a gap";
    EXPECT_NE(text.find("after truncation"), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(FileSink, RollsOverOnlyOncePastTheLimit) {
    TempDir dir;
    std::string path = dir.file("velmora.log");
    // logToFile writes finished text without adding a header, so sizes can be planned. With a
    // thread name of up to 20 characters this entry is 59 bytes and the limit 118. Two entries
    // make exactly 118, "third\n" still goes in and makes 124, and "fourth\n" finds 124 > 118 and
    // starts a new file.
    std::string entry = DefaultLoggerContext::prepareLog(Log::Level::INFO, "x", nullptr, {});
    // A file of exactly the limit is written to; the write after it has grown past rolls it.
    auto file = sink(path, static_cast<std::int64_t>(entry.size()) * 2, 3);
    file.logToFile(entry, true);
    file.logToFile(entry, true);
    file.logToFile("third\n", true);
    EXPECT_FALSE(files::exists(dir.file("velmora.1.log")));
    file.logToFile("fourth\n", true);
    EXPECT_TRUE(files::exists(dir.file("velmora.1.log")));
    EXPECT_EQ(readTextFile(path), "fourth\n");
    EXPECT_EQ(readTextFile(dir.file("velmora.1.log")), entry + entry + "third\n");
}

TEST(FileSink, ClosesWhenIdleAndAppendsAfterReopening) {
    TempDir dir;
    std::string path = dir.file("idle.log");
    // An idle time of 40 ms against a sleep of 80 ms lets the sink's quiet period run out between
    // the two writes.
    FileLoggingContext file(Log::Level::INFO, path, 3, 1 << 20, 40);
    file.logToFile("first\n", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    // Someone else appends while the sink is quiet; reopening finds the new end.
    files::append(path, "outsider\n");
    file.logToFile("second\n", true);
    EXPECT_EQ(readTextFile(path), "first\noutsider\nsecond\n");
    // The second write has opened the file again, and the idle time starts afresh, so the sink
    // counts as open right after it.
    EXPECT_TRUE(file.isOpen());
}

TEST(FileSink, ConcurrentWritersWithRolloverKeepEveryEntryWhole) {
    TempDir dir;
    std::string path = dir.file("busy.log");
    // The count of 1000 keeps old copies from being discarded, since a dropped copy would look
    // like lost entries. Entries run to about 80 bytes, so a file passes 4000 after some 51 of
    // them, and 1800 entries give roughly 35 rollovers: well above the 10 demanded below and far
    // under 1000.
    auto file = sink(path, 4000, 1000);
    constexpr int kThreads = 6, kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                file.log(Log::Level::INFO, "writer {} entry {} end", nullptr, {std::to_string(t), std::to_string(i)});
        });
    for (auto& th : threads) th.join();
    file.close();
    std::string all = readTextFile(path);
    int rolled = 0;
    // Rolled copies are numbered from 1 without gaps, so the first missing name ends the search.
    // Their order does not matter, because the check below works on a set.
    for (int i = 1; files::exists(dir.file("busy." + std::to_string(i) + ".log")); ++i, ++rolled)
        all += readTextFile(dir.file("busy." + std::to_string(i) + ".log"));
    EXPECT_GT(rolled, 10);
    std::set<std::string> seen;
    std::size_t lines = 0;
    // Splitting relies on entries ending in a line feed. An entry torn by another writer or by a
    // rollover would lack its " - writer " part or its " end".
    for (std::size_t p = 0; p < all.size();) {
        std::size_t e = all.find('\n', p);
        std::string line = all.substr(p, e - p);
        p = e + 1;
        ++lines;
        auto m = line.find(" - writer ");
        ASSERT_NE(m, std::string::npos) << line;
        ASSERT_TRUE(line.ends_with(" end")) << line;
        // The date and thread name are cut off, leaving only writer and entry number as the key. A
        // repeated entry therefore shrinks the set, while a lost one lowers both totals below
        // 1800.
        seen.insert(line.substr(m));
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(FileSink, RefusesASymbolicLinkAtItsPathInsteadOfFollowingIt) {
    TempDir dir;
    const std::string target = dir.file("target.txt");
    writeFile(target, "precious\n");
    const std::string planted = dir.file("planted.log");
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    EXPECT_THROW(sink(planted), IOException);
    const std::string dangling = dir.file("dangling.log");
    // Opening a dangling link with creation allowed would make the file it points to, so the
    // absence of that file matters as much as the exception.
    ASSERT_EQ(::symlink(dir.file("made-through-link").c_str(), dangling.c_str()), 0);
    EXPECT_THROW(sink(dangling), IOException);
    EXPECT_FALSE(files::exists(dir.file("made-through-link")));

    // A link swapped in while the sink is open.
    const std::string path = dir.file("app.log");
    auto file = sink(path);
    file.log(Log::Level::INFO, "first", nullptr, {});
    ASSERT_EQ(::rename(path.c_str(), dir.file("moved.log").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    testing::internal::CaptureStderr();
    file.log(Log::Level::INFO, "second", nullptr, {});
    // The second failed write adds no report of its own: two attempts, one "Failed to log" line.
    file.log(Log::Level::INFO, "third", nullptr, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "Failed to log to app.log\n"), 1u) << err;
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
    EXPECT_EQ(readTextFile(target), "precious\n");
    // The descriptor opened earlier still leads to this renamed file. Falling back to it when the
    // path is refused would put the entry where nobody looks for it.
    EXPECT_EQ(readTextFile(dir.file("moved.log")).find("second"), std::string::npos);
}

TEST(FileSink, WritersOfOneFileAppendAfterEachOther) {
    // Two sinks over one file stand for two processes logging to it.
    TempDir dir;
    std::string path = dir.file("shared.log");
    auto a = sink(path);
    auto b = sink(path);
    a.logToFile("a0\n", true);
    b.logToFile("b0\n", true);
    // Each write must go to the current end of the file. A sink that remembered its own position
    // would put "a1\n" at offset 3, on top of "b0\n".
    a.logToFile("a1\n", true);
    b.logToFile("b1\n", true);
    EXPECT_EQ(readTextFile(path), "a0\nb0\na1\nb1\n");

    constexpr int kEach = 400;
    // 800 entries of under 70 bytes stay far below the 1 MiB limit, so no rollover disturbs the
    // count. Order between the writers is left open. The "\n" in the searched text keeps "from a
    // 1" from matching "from a 10".
    std::thread other([&] {
        for (int i = 0; i < kEach; ++i) b.log(Log::Level::INFO, "from b {}", nullptr, {std::to_string(i)});
    });
    for (int i = 0; i < kEach; ++i) a.log(Log::Level::INFO, "from a {}", nullptr, {std::to_string(i)});
    other.join();
    std::string text = readTextFile(path);
    for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(countOf(text, " - from a " + std::to_string(i) + "\n"), 1u) << i;
        ASSERT_EQ(countOf(text, " - from b " + std::to_string(i) + "\n"), 1u) << i;
    }
}

TEST(FileSink, MaxFilesBelowOneKeepsOneRolledOverCopy) {
    for (int maxFiles : {0, -3}) {
        TempDir dir;
        std::string path = dir.file("velmora.log");
        auto file = sink(path, 7, maxFiles);  // each entry rolls the one before over
        testing::internal::CaptureStderr();
        // An entry is 8 bytes against a limit of 7, so entries 1, 2 and 3 each cause a rollover.
        // With one copy kept, entries 0 and 1 are gone at the end, and none of this may produce an
        // error report.
        for (int i = 0; i < 4; ++i) file.logToFile("entry " + std::to_string(i) + "\n", true);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "") << maxFiles;
        EXPECT_EQ(readTextFile(path), "entry 3\n") << maxFiles;
        EXPECT_EQ(readTextFile(dir.file("velmora.1.log")), "entry 2\n") << maxFiles;
        EXPECT_FALSE(files::exists(dir.file("velmora.2.log"))) << maxFiles;
    }
}

TEST(FileSink, RolloverCostFollowsTheFilesThatExistNotMaxFiles) {
    TempDir dir;
    std::string path = dir.file("velmora.log");
    // The number equals the maxFiles passed below, so this copy already sits in the last permitted
    // slot and has no higher one to move to.
    writeFile(dir.file("velmora.2147483647.log"), "the oldest kept\n");
    // Looking for each of 2^31 - 1 numbered names would take the sink most of an hour per entry.
    auto file = sink(path, 7, std::numeric_limits<int>::max());
    for (int i = 0; i < 4; ++i) file.logToFile("entry " + std::to_string(i) + "\n", true);
    EXPECT_EQ(readTextFile(path), "entry 3\n");
    EXPECT_EQ(readTextFile(dir.file("velmora.1.log")), "entry 2\n");
    // Three rollovers happen, and each moves older copies up by one: entry 0 goes from 1 to 2 to
    // 3.
    EXPECT_EQ(readTextFile(dir.file("velmora.3.log")), "entry 0\n");
    EXPECT_FALSE(files::exists(dir.file("velmora.2147483647.log")));  // the oldest goes, as at any limit
}

// A sink writes only to what is a log: settings from an untrusted folder may name any path.
TEST(FileSink, TakesOnlyAFileThatIsALog) {
    TempDir dir;
    const std::string entry = DefaultLoggerContext::prepareLog(Log::Level::INFO, "earlier run", nullptr, {});
    writeFile(dir.file("config.json"), "{\"server\": \"https://certs.example\", \"accessToken\": \"v1:...\"}\n");
    writeFile(dir.file("profile"), "export PATH=$HOME/bin:$PATH\n");
    // Begins like the date of an entry header but stops short of a full one, so a matching prefix
    // is not enough.
    writeFile(dir.file("short.log"), "01 Jan");
    writeFile(dir.file("earlier.log"), entry);
    // Leading blank lines do not disqualify a file whose first text is an entry.
    writeFile(dir.file("spaced.log"), "\n\n" + entry);
    writeFile(dir.file("empty.log"), "");
    ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
    writeFile(dir.file("foreign.log"), "");
    // Giving a file away needs privileges. Without them the file still belongs to the test's user
    // and the case is skipped.
    const bool foreign = ::chown(dir.file("foreign.log").c_str(), 65534, 65534) == 0;  // as root
    struct {
        const char* name;
        const char* refusal;  // empty: taken
    } cases[] = {
        {"config.json", "it holds something other than log entries"},
        {"profile", "it holds something other than log entries"},
        {"short.log", "it holds something other than log entries"},
        {"fifo.log", "it is not a regular file"},
        {"foreign.log", "it belongs to another user"},
        {"earlier.log", ""},
        {"spaced.log", ""},
        {"empty.log", ""},
        {"new.log", ""},
    };
    for (const auto& c : cases) {
        if (!foreign && std::string(c.name) == "foreign.log") continue;
        const std::string path = dir.file(c.name);
        // Reading a FIFO that has no writer would block, so its content is never compared.
        const std::string before = files::exists(path) && std::string(c.name) != "fifo.log" ? readTextFile(path) : "";
        std::string got;
        try {
            // With a limit of 1 byte, a sink that rolled first and checked later would already
            // have renamed the file. Refusal has to come from the constructor, before anything is
            // touched.
            auto file = sink(path, 1, 1);  // every entry would roll the file over
            file.log(Log::Level::INFO, "taken", nullptr, {});
            file.log(Log::Level::INFO, "taken again", nullptr, {});
        } catch (const IOException& e) {
            got = e.getMessage().value_or("");
        }
        if (*c.refusal) {
            EXPECT_EQ(got, "Cannot log to " + path + ": " + c.refusal) << c.name;
            if (std::string(c.name) != "fifo.log") {
                EXPECT_EQ(readTextFile(path), before) << c.name;
            }
        } else {
            EXPECT_EQ(got, "") << c.name;
            // The second entry rolls the first one over, so only "taken again" is looked for at
            // the path.
            EXPECT_NE(readTextFile(path).find(" - taken again\n"), std::string::npos) << c.name;
        }
    }
    // The number goes before the extension, so this is the name a rolled-over config.json would
    // have received.
    EXPECT_FALSE(files::exists(dir.file("config.1.json")));
}

TEST(FileSink, LostFolderIsReportedThenPausedThenRetried) {
    TempDir dir;
    std::string folder = dir.file("logs");
    std::string path = folder + "/velmora.log";
    auto file = sink(path);
    file.log(Log::Level::INFO, "before", nullptr, {});
    // rmdir only removes an empty directory, so the log file has to go first.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);

    testing::internal::CaptureStderr();
    file.log(Log::Level::INFO, "lost", nullptr, {});
    file.log(Log::Level::INFO, "dropped quietly", nullptr, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "Failed to log to velmora.log\n"), 1u) << err;
    EXPECT_NE(err.find("IOException"), std::string::npos);
    // After the failure even ERROR is declined by a sink set to INFO, so callers that ask first
    // skip it during the pause.
    EXPECT_FALSE(file.isLogging(Log::Level::ERROR));
    EXPECT_FALSE(files::exists(folder));  // only the constructor creates folders
}

}  // namespace
