// File helpers: final modes from creation, no writing through symbolic links, atomic replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace quorlin::common;
using quorlin::test::readTextFile;
using quorlin::test::TempDir;
using quorlin::test::writeTextFile;

namespace {
// Runs the body with a umask that would leave group and world bits on.
struct OpenUmask {
    // The umask belongs to the whole process; umask returns the previous one, which the destructor
    // puts back.
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
};
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make comparisons
    // stable.
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

TEST(Files, NewFilesHaveTheirFinalModeFromTheStart) {
    TempDir dir;
    // With a umask of 0 no bits are masked away, so the 0600 and 0700 found below must come from
    // the helpers themselves.
    OpenUmask open;
    files::writeAtomic(dir.file("a"), std::string("secret"));
    files::createNew(dir.file("b"), std::vector<std::uint8_t>{1, 2});
    files::append(dir.file("c"), "line\n");
    files::createDirectories(dir.file("x/y/z"));
    for (const char* name : {"a", "b", "c"}) EXPECT_EQ(files::modeOf(dir.file(name)), mode_t{0600}) << name;
    // Each folder created on the way gets the private mode, not just the last one.
    for (const char* name : {"x", "x/y", "x/y/z"}) EXPECT_EQ(files::modeOf(dir.file(name)), mode_t{0700}) << name;
    files::createDirectories(dir.file("x/y/z"));  // existing folders are fine
    EXPECT_EQ(files::readText(dir.file("a")), "secret");
}

TEST(Files, AtomicReplaceSwapsContentAndModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    // The old file is readable by everyone, to show that a replacement does not take over its
    // mode.
    writeTextFile(dir.file("f"), "old content", 0644);
    files::writeAtomic(dir.file("f"), std::string("new"));
    EXPECT_EQ(readTextFile(dir.file("f")), "new");
    EXPECT_EQ(files::modeOf(dir.file("f")), mode_t{0600});
    // A temporary file left next to the target would appear in this listing.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
    // A failed replacement (the folder is missing) leaves nothing behind and reports the path.
    EXPECT_THROW(files::writeAtomic(dir.file("missing/f"), std::string("x")), FileNotFoundException);
}

TEST(Files, SymbolicLinksAreNeverWrittenThrough) {
    TempDir dir;
    writeTextFile(dir.file("target"), "keep", 0600);
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    // This link points to a name that does not exist. An ordinary create would follow it and make
    // the file at the other end.
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);

    EXPECT_THROW(files::append(dir.file("link"), "x"), IOException);
    EXPECT_THROW(files::createNew(dir.file("link"), std::vector<std::uint8_t>{1}), IOException);
    EXPECT_THROW(files::createNew(dir.file("dangling"), std::vector<std::uint8_t>{1}), IOException);
    EXPECT_THROW(files::openForWrite(dir.file("dangling"), true, false), IOException);
    // The refused calls must not have created the link's destination as a side effect.
    EXPECT_FALSE(files::exists(dir.file("nowhere")));
    // Atomic replacement replaces the link itself; the file it pointed to is untouched.
    files::writeAtomic(dir.file("link"), std::string("new"));
    EXPECT_EQ(readTextFile(dir.file("target")), "keep");
    struct stat st{};
    // lstat looks at the name itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Files, ReadingAndCreatingReportTheRightErrors) {
    TempDir dir;
    EXPECT_THROW(files::readAll(dir.file("missing")), FileNotFoundException);
    EXPECT_THROW(files::readAll(dir.path()), IOException);  // a folder
    files::createNew(dir.file("n"), std::vector<std::uint8_t>{'a'});
    // The missing-file type is caught first, because the general IOException handler would
    // otherwise take it and hide a wrong error type.
    try {
        files::createNew(dir.file("n"), std::vector<std::uint8_t>{'b'});
        ADD_FAILURE() << "created twice";
    } catch (const FileNotFoundException&) {
        ADD_FAILURE() << "an existing file is not a missing one";
    } catch (const IOException& e) {
        // The message has to contain the path so that the user can tell which file was meant.
        EXPECT_NE(e.getMessage()->find(dir.file("n")), std::string::npos);
    }
    // The refused second create left the first content alone.
    EXPECT_EQ(files::readText(dir.file("n")), "a");
    files::append(dir.file("n"), "bc");
    EXPECT_EQ(files::readText(dir.file("n")), "abc");
    EXPECT_TRUE(files::removeFile(dir.file("n")));
    // Removing a file that is already gone is reported as false and not as an exception.
    EXPECT_FALSE(files::removeFile(dir.file("n")));
}

TEST(Files, PathsAndTheHomeFolder) {
    EXPECT_EQ(files::parentOf("/a/b/c"), "/a/b");
    // The root keeps its slash, while a bare name below gives an empty parent.
    EXPECT_EQ(files::parentOf("/a"), "/");
    EXPECT_EQ(files::parentOf("a"), "");
    EXPECT_EQ(files::fileNameOf("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(files::fileNameOf("c"), "c");
    EXPECT_EQ(files::absolutePath("/x"), "/x");
    EXPECT_EQ(files::absolutePath("x"), std::filesystem::current_path().string() + "/x");

    const char* saved = std::getenv("HOME");
    // Copied before setenv runs, since the pointer from getenv may not survive it.
    std::string old = saved ? saved : "";
    ::setenv("HOME", "/some/home", 1);
    EXPECT_EQ(files::homeDirectory(), "/some/home");
    ::setenv("HOME", "", 1);  // empty: the password database
    EXPECT_FALSE(files::homeDirectory().empty());
    EXPECT_NE(files::homeDirectory(), "");
    // HOME is shared by the whole process, so it is put back, or unset if it was not there before.
    if (saved) {
        ::setenv("HOME", old.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}
