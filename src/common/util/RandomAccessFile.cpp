/*
 * Wraps one file descriptor whose kernel offset serves as the file position, so reads, writes and
 * seeks all move the same position. Operations on the file first check that the descriptor is
 * still open; closing sets it to -1, after which they raise IOException. System call failures
 * become exceptions carrying the path and the system's reason text.
 */
#include "common/util/RandomAccessFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/util/Exceptions.h"
#include "common/util/Files.h"

namespace quorlin::common {

namespace {
std::string reason(int err) { return std::strerror(err); }
}  // namespace

RandomAccessFile::RandomAccessFile(const std::string& path, const std::string& mode, mode_t permissions)
    : path_(path) {
    int flags;
    if (mode == "r") {
        flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    } else if (mode == "rw") {
        flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    } else {
        throw IllegalArgumentException("Illegal mode \"" + mode + "\" must be one of \"r\" or \"rw\"");
    }
    // The permissions matter only when O_CREAT creates the file, and the process umask still
    // applies to them.
    fd_ = ::open(path.c_str(), flags, permissions);
    if (fd_ < 0) throw FileNotFoundException(path + " (" + reason(errno) + ")");
}

RandomAccessFile::~RandomAccessFile() {
    // An error from closing is lost here; a caller that needs to know calls close() first.
    if (fd_ >= 0) ::close(fd_);
}

void RandomAccessFile::checkOpen() const {
    if (fd_ < 0) throw IOException("Stream Closed");
}

std::int64_t RandomAccessFile::length() const {
    checkOpen();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw IOException("Cannot read the length of " + path_ + ": " + reason(errno));
    return st.st_size;
}

std::int64_t RandomAccessFile::getFilePointer() const {
    checkOpen();
    off_t p = ::lseek(fd_, 0, SEEK_CUR);
    if (p < 0) throw IOException("Cannot read the position of " + path_ + ": " + reason(errno));
    return p;
}

void RandomAccessFile::seek(std::int64_t position) {
    checkOpen();
    if (position < 0) throw IOException("Negative seek offset");
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) {
        throw IOException("Cannot seek in " + path_ + ": " + reason(errno));
    }
}

void RandomAccessFile::setLength(std::int64_t newLength) {
    checkOpen();
    if (newLength < 0) throw IOException("Negative length");
    if (::ftruncate(fd_, static_cast<off_t>(newLength)) != 0) {
        throw IOException("Cannot set the length of " + path_ + ": " + reason(errno));
    }
    // ftruncate leaves the offset alone. With the position at 80 and a new length of 50, it is
    // pulled back to 50; otherwise the next write would leave a gap of zero bytes from 50 to 80.
    // Growing the file does not move it.
    if (getFilePointer() > newLength) seek(newLength);
}

void RandomAccessFile::write(const std::uint8_t* data, std::size_t off, std::size_t len) {
    checkOpen();
    // off counts into data, not into the file.
    files::writeAll(fd_, std::span<const std::uint8_t>(data + off, len));
}

long RandomAccessFile::read(std::uint8_t* data, std::size_t off, std::size_t len) {
    checkOpen();
    // An empty request must return before the read, whose 0 would otherwise be taken for the end
    // of the file.
    if (len == 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, data + off, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw IOException("Cannot read " + path_ + ": " + reason(errno));
        return n == 0 ? -1 : static_cast<long>(n);
    }
}

void RandomAccessFile::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    // Cleared before the system call, so that a failed close is not repeated on a descriptor
    // number that may already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw IOException("Cannot close " + path_ + ": " + reason(errno));
}

}  // namespace quorlin::common
