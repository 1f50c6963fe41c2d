/*
 * Implements the file stream over a descriptor it owns, with -1 marking it closed. Writes after
 * close() throw, and the destructor closes quietly whatever is still open.
 */
#include "common/util/Streams.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/util/Exceptions.h"
#include "common/util/Files.h"

namespace quorlin::common {

void OutputStream::write(int b) {
    const auto byte = static_cast<std::uint8_t>(b);
    write(&byte, 0, 1);
}

FileOutputStream::FileOutputStream(const std::string& path, bool append, mode_t mode)
    : fd_(files::openForWrite(path, !append, append, mode)), path_(path) {}

FileOutputStream::~FileOutputStream() {
    if (fd_ >= 0) ::close(fd_);
}

void FileOutputStream::write(const std::uint8_t* data, std::size_t off, std::size_t len) {
    if (fd_ < 0) throw IOException("Stream Closed");
    files::writeAll(fd_, std::span<const std::uint8_t>(data + off, len));
}

void FileOutputStream::close() {
    if (fd_ < 0) return;
    // The field is cleared before closing, so a failed close is not repeated on a descriptor
    // number that may have been reused.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        throw IOException("Cannot close " + path_ + ": " + std::strerror(errno));
    }
}

}  // namespace quorlin::common
