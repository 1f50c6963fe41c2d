#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <memory>

#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/IOUtils.h"
#include "common/util/RandomAccessOutputStream.h"
#include "support/Errors.h"
#include "support/TempDir.h"

using namespace quorlin::common;
using quorlin::test::TempDir;
using quorlin::test::typeAndMessageOf;

namespace {

// Replaces the content if the file already exists.
void touch(const std::string& path, const std::string& content) { files::writeAtomic(path, content); }

// A stream that can be told to fail, and records whether it was closed.
class FailingStream : public OutputStream {
public:
    bool failWrite = false;
    bool failClose = false;
    bool closed = false;
    std::string written;
    using OutputStream::write;
    void write(const std::uint8_t* d, std::size_t off, std::size_t len) override {
        // Fails before anything is recorded, so the written text holds successful writes only.
        if (failWrite) throw IOException("write failed");
        written.append(reinterpret_cast<const char*>(d + off), len);
    }
    void close() override {
        // Set before the possible throw, so that a close which fails still counts as attempted.
        closed = true;
        if (failClose) throw IOException("close failed");
    }
};

}  // namespace

TEST(IOUtils, FromByteSize) {
    struct Case {
        const char* text;
        std::int64_t bytes;
    } valid[] = {
        {"0", 0},           {"20MB", 20000000},     {"20mb", 20000000},        {"20Mb", 20000000},
        {"16MB", 16000000}, {"1KiB", 1024},         {"1K", 1000},              {"20MIB", 20971520},
        {"3g", 3000000000}, {"2TiB", 2199023255552}, {"1PB", 1000000000000000}, {"007", 7},
    };
    // Units ignore case. Plain letters are powers of 1000 and the i forms powers of 1024, so 20MIB
    // is 20 * 1048576 = 20971520. Without a unit the number is in bytes, and leading zeros do not
    // make it octal.
    for (const auto& c : valid) EXPECT_EQ(IOUtils::fromByteSize(c.text), c.bytes) << c.text;

    // A bare B is not a unit, and blanks are not trimmed. The last entry makes sure that a
    // trailing newline is not overlooked.
    const char* invalid[] = {"10B", "10 MB", " 10MB", "10MB ", "-5", "", "MB", "10XB", "10M\n"};
    for (const char* t : invalid) {
        EXPECT_EQ(typeAndMessageOf([&] { IOUtils::fromByteSize(t); }), std::string("IllegalArgumentException: Invalid input ") + t)
            << t;
    }
    EXPECT_THROW(IOUtils::fromByteSize("99999999999999999999"), NumberFormatException);
    EXPECT_THROW(IOUtils::fromByteSize("99999999999999999999XB"), NumberFormatException);  // digits read first
    // The digits fit into 64 bits by themselves; only the multiplication by 10^15 goes out of
    // range.
    EXPECT_THROW(IOUtils::fromByteSize("9999999999PB"), NumberFormatException);  // product beyond 64 bits
}

TEST(IOUtils, FilenameExtension) {
    struct Case {
        const char* name;
        // Empty text means that the name ends in a dot, while no value means that it has no dot at
        // all. A leading dot counts as a separator too, which leaves .profile with an empty base.
        std::optional<std::string> extension;
        const char* base;
    } cases[] = {
        {"a.tar.gz", "gz", "a.tar"},
        {"name.", "", "name"},
        {".profile", "profile", ""},
        {"trace", std::nullopt, "trace"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IOUtils::getFilenameExtension(c.name), c.extension) << c.name;
        EXPECT_EQ(IOUtils::getFilenameWithoutExtension(c.name), c.base) << c.name;
    }
}

TEST(IOUtils, RolloverShiftsAndDropsTheOldest) {
    TempDir dir;
    // Each file holds its own name, so its content shows later where it was moved from.
    for (const char* n : {"x.log", "x.1.log", "x.2.log", "x.3.log"}) touch(dir.file(n), n);
    // The 3 is the highest number kept: the old x.3.log is dropped and its place goes to x.2.log.
    IOUtils::rollover(dir.file("x.log"), 3);
    EXPECT_FALSE(files::exists(dir.file("x.log")));
    EXPECT_EQ(files::readText(dir.file("x.1.log")), "x.log");
    EXPECT_EQ(files::readText(dir.file("x.2.log")), "x.1.log");
    EXPECT_EQ(files::readText(dir.file("x.3.log")), "x.2.log");
    EXPECT_FALSE(files::exists(dir.file("x.4.log")));

    // gaps stay gaps; a name without a dot gets bare numbers
    touch(dir.file("trace"), "now");
    touch(dir.file("trace.2"), "old");
    IOUtils::rollover(dir.file("trace"), 10);
    EXPECT_EQ(files::readText(dir.file("trace.1")), "now");
    EXPECT_FALSE(files::exists(dir.file("trace.2")));
    // The old .2 moved up one step even though no .1 existed before the call.
    EXPECT_EQ(files::readText(dir.file("trace.3")), "old");
}

TEST(IOUtils, RolloverFailures) {
    TempDir dir;
    touch(dir.file("x.1.log"), "one");
    // the file itself is missing: the shifting happens, then the rename of the file fails
    EXPECT_EQ(typeAndMessageOf([&] { IOUtils::rollover(dir.file("x.log"), 3); }),
              "IOException: Faield to rename rolling log file to " + dir.file("x.1.log"));
    // The shift made before the failure is not undone.
    EXPECT_EQ(files::readText(dir.file("x.2.log")), "one");

    // Only the start of the text is compared, so this pins the exception type and leaves the
    // message open.
    EXPECT_EQ(typeAndMessageOf([&] { IOUtils::rollover(dir.file("x.log"), 0); }).rfind("IOException: ", 0), 0u);

    // the oldest numbered name taken by a non-empty folder cannot be deleted: nothing moves
    files::createDirectories(dir.file("y.2.log/inside"));
    touch(dir.file("y.log"), "y");
    EXPECT_EQ(typeAndMessageOf([&] { IOUtils::rollover(dir.file("y.log"), 2); }),
              "IOException: Failed to delete rolling log file y");
    EXPECT_EQ(files::readText(dir.file("y.log")), "y");
}

TEST(IOUtils, WriteStringToFileTruncatesAndCreatesPrivateFiles) {
    TempDir dir;
    std::string f = dir.file("key");
    mode_t old = ::umask(022);  // the process default would give 0644
    // Longer than the second text, so leftover bytes would show if the next write did not
    // truncate.
    IOUtils::writeUTF8StringToFile(f, "a much longer first text\n");
    ::umask(old);
    IOUtils::writeStringToFile(f, "short \xc3\xa9", "UTF-8");
    // The bytes c3 a9 are one accented letter in UTF-8 and must arrive unchanged.
    EXPECT_EQ(files::readText(f), "short \xc3\xa9");
    // A missing file would yield 0 here and fail the comparison; the mask keeps only the
    // permission bits.
    EXPECT_EQ(files::modeOf(f).value_or(0) & 0777, 0600u);

    // never written through a symbolic link
    std::string target = dir.file("target");
    touch(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    EXPECT_THROW(IOUtils::writeUTF8StringToFile(dir.file("link"), "x"), IOException);
    EXPECT_EQ(files::readText(target), "keep");
    EXPECT_THROW(IOUtils::writeUTF8StringToFile(dir.file("missing/f"), "x"), IOException);
}

TEST(IOUtils, StreamsAreClosedAfterWritingAndFailures) {
    FailingStream ok;
    IOUtils::writeStringToStream(ok, "text", "UTF-8");
    EXPECT_EQ(ok.written, "text");
    EXPECT_TRUE(ok.closed);

    FailingStream bad;
    bad.failWrite = true;
    bad.failClose = true;
    // When both steps fail, the write error is the one reported, and the later close error must
    // not replace it.
    EXPECT_EQ(typeAndMessageOf([&] { IOUtils::writeStringToStream(bad, "text", "UTF-8"); }), "IOException: write failed");
    EXPECT_TRUE(bad.closed);

    FailingStream quiet;
    quiet.failClose = true;
    // Here the close error is swallowed, and a null stream below is accepted as well.
    IOUtils::closeStream(&quiet);
    EXPECT_TRUE(quiet.closed);
    IOUtils::closeStream(nullptr);
}

TEST(RandomAccessOutputStream, WritesAtTheFilePosition) {
    TempDir dir;
    std::string path = dir.file("log");
    touch(path, "0123456789");
    auto file = std::make_shared<RandomAccessFile>(path, "rw");
    // Opening for reading and writing keeps the old ten bytes, so the stream starts at position
    // 10.
    file->seek(file->length());
    RandomAccessOutputStream out(file);
    const std::uint8_t data[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'};
    // Skips the a and writes b to k, ten bytes, which moves the file position from 10 to 20.
    out.write(data, 1, 10);
    EXPECT_EQ(file->getFilePointer(), 20);
    // The stream shares this file object, so a seek here decides where its next write lands; the
    // single a replaces the 2.
    file->seek(2);
    out.write(data, 0, 1);
    out.flush();
    out.close();
    // Closing the stream closes the shared file for every holder.
    EXPECT_FALSE(file->isOpen());
    EXPECT_THROW(out.write(data, 0, 1), IOException);
    EXPECT_EQ(files::readText(path), "01a3456789bcdefghijk");

    // a log file it creates is private from the start
    RandomAccessFile created(dir.file("new.log"), "rw");
    EXPECT_EQ(files::modeOf(dir.file("new.log")).value_or(0) & 0777, 0600u);
    // Read mode does not create the file.
    EXPECT_THROW(RandomAccessFile(dir.file("absent"), "r"), FileNotFoundException);
}
