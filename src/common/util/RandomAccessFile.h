// A file open for reading and writing at a movable position (the platform's random-access file).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/util/Streams.h"

namespace quorlin::common {

class RandomAccessFile : public Closeable {
public:
    // mode "r" opens an existing file for reading; "rw" opens it for reading and writing and
    // creates it with the permissions when missing (never through a symbolic link). The position
    // starts at 0. FileNotFoundException when the file cannot be opened.
    RandomAccessFile(const std::string& path, const std::string& mode, mode_t permissions = 0600);
    ~RandomAccessFile() override;
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;

    const std::string& path() const noexcept { return path_; }
    bool isOpen() const noexcept { return fd_ >= 0; }
    std::int64_t length() const;
    std::int64_t getFilePointer() const;
    void seek(std::int64_t position);
    void setLength(std::int64_t newLength);
    // Writes all len bytes at the position, which advances.
    void write(const std::uint8_t* data, std::size_t off, std::size_t len);
    // Reads up to len bytes at the position; the count read, -1 at the end of the file.
    long read(std::uint8_t* data, std::size_t off, std::size_t len);
    // Closes the file; a second close does nothing.
    void close() override;

private:
    void checkOpen() const;
    int fd_ = -1;
    std::string path_;
};

}  // namespace quorlin::common
