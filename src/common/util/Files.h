// File helpers. Files that may hold secrets are created with their final mode from the start and
// never follow a symbolic link; rewrites go through a temporary file in the same folder and a
// rename, so a reader sees the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlin::common::files {

// The user's home folder: HOME when set and not empty, else the password database.
std::string homeDirectory();
bool exists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates the folder and missing parents with the given mode (existing ones are left alone).
void createDirectories(const std::string& path, mode_t mode = 0700);
// Reads a whole file; raises FileNotFoundException or IOException.
std::vector<std::uint8_t> readAll(const std::string& path);
std::string readText(const std::string& path);
// Reads a whole settings file: a regular file of at most maxBytes bytes. Anything else at the path
// (a FIFO, a device, a folder) is refused before a byte is read, so that nothing planted there can
// hold the reader or feed it without end: IOException naming the path, or FileNotFoundException.
std::vector<std::uint8_t> readRegularFile(const std::string& path, std::size_t maxBytes);
// Creates a new file that must not exist yet (O_EXCL, O_NOFOLLOW) and writes the bytes.
void createNew(const std::string& path, std::span<const std::uint8_t> data, mode_t mode = 0600);
// Replaces (or creates) the file atomically with the given mode.
void writeAtomic(const std::string& path, std::span<const std::uint8_t> data, mode_t mode = 0600);
void writeAtomic(const std::string& path, const std::string& text, mode_t mode = 0600);
// Appends to a file, creating it with the mode when missing (never through a symbolic link).
void append(const std::string& path, const std::string& text, mode_t mode = 0600);
// Opens for writing with O_CREAT|O_NOFOLLOW and the mode; truncate or append as asked. Returns fd.
int openForWrite(const std::string& path, bool truncate, bool appendMode, mode_t mode = 0600);
void writeAll(int fd, std::span<const std::uint8_t> data);
std::string parentOf(const std::string& path);
std::string fileNameOf(const std::string& path);
std::string absolutePath(const std::string& path);
// Removes a file; true when it existed.
bool removeFile(const std::string& path);
std::optional<mode_t> modeOf(const std::string& path);

// An exclusive advisory lock (flock) of a lock file, held until the object is dropped; the
// constructor waits for it. The file is created 0600 when missing, never through a symbolic link,
// and must be a regular file. Two locks of one file exclude each other, also within one process.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace quorlin::common::files
