/*
 * Wraps POSIX file calls in helpers that read, write, replace and lock files, plus small functions
 * on path text. Failures of the reading, writing and locking helpers become exceptions that carry
 * the system's error text, while the simple queries answer with false or no value. Descriptors
 * opened within a helper sit in a small owner that closes them on every way out, exceptions
 * included. Writers share one loop that copes with partial writes, and those that create a file of
 * their own remove it again when writing fails.
 */
#include "common/util/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/util/Exceptions.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"

namespace quorlin::common::files {
namespace {
// Takes the error number as an argument because a cleanup call made in between may overwrite
// errno. FileNotFoundException is itself an IOException, so a handler for the latter catches both.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    if (err == ENOENT) throw FileNotFoundException(path + " (" + std::strerror(err) + ")");
    throw IOException(what + " " + path + ": " + std::strerror(err));
}
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::string homeDirectory() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

bool exists(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is missing counts as not existing.
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<mode_t> modeOf(const std::string& path) {
    struct stat st;
    // lstat does not follow a link, so for a symbolic link this is the mode of the link itself.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // Strips the file type and keeps the permission, set-ID and sticky bits: 0100600 becomes 0600.
    return st.st_mode & 07777;
}

void createDirectories(const std::string& path, mode_t mode) {
    if (path.empty() || isDirectory(path)) return;
    std::string parent = parentOf(path);
    // Works upwards until a folder exists: for "/a/b/c" it tries "/a/b", then "/a". The root is
    // its own parent, and comparing the two keeps that case from recursing without end.
    if (!parent.empty() && parent != path) createDirectories(parent, mode);
    // EEXIST is accepted because another process may create the folder after the check above. The
    // process umask still applies to the mode.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("Cannot create folder", path, errno);
}

std::vector<std::uint8_t> readAll(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) fail("Cannot open", path, errno);
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            fail("Cannot read", path, errno);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::vector<std::uint8_t> readRegularFile(const std::string& path, std::size_t maxBytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) fail("Cannot open", path, errno);
    struct stat st {};
    // Examines the opened descriptor rather than the path, so the checks hold for the very file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(f.fd, &st) != 0) fail("Cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) throw IOException("Cannot read " + path + ": it is not a regular file");
    const std::string tooLarge = "Cannot read " + path + ": it is larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) throw IOException(tooLarge);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
        // The reported size is only a first guess, so a full buffer is enlarged until read reports
        // the end. The cap is one byte above the limit: with maxBytes 100, a 100-byte file gets a
        // 101-byte buffer, and filling that last byte proves the file too large. An empty file
        // also gets room here, as a read of zero bytes would look like the end.
        if (have == out.size()) {
            if (out.size() > maxBytes) throw IOException(tooLarge);  // it grew while read
            out.resize(std::min(maxBytes + 1, out.size() + 65536));
        }
        ssize_t n = ::read(f.fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot read", path, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > maxBytes) throw IOException(tooLarge);
    out.resize(have);
    return out;
}

std::string readText(const std::string& path) {
    auto b = readAll(path);
    return std::string(b.begin(), b.end());
}

void writeAll(int fd, std::span<const std::uint8_t> data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // write may accept fewer bytes than asked: if 4 of 10 are taken, the next round starts at
        // offset 4.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IOException(std::string("Write failed: ") + std::strerror(errno));
        }
        off += static_cast<std::size_t>(n);
    }
}

// The caller owns the returned descriptor and must close it. The mode counts only when the file is
// created; an existing file keeps its own. O_NOFOLLOW concerns the last path component only.
int openForWrite(const std::string& path, bool truncate, bool appendMode, mode_t mode) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    if (appendMode) flags |= O_APPEND;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) fail("Cannot open", path, errno);
    return fd;
}

void createNew(const std::string& path, std::span<const std::uint8_t> data, mode_t mode) {
    // O_EXCL makes the call fail when the name exists, so the removal below can only follow a
    // creation by this call.
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (f.fd < 0) fail("Cannot create", path, errno);
    try {
        writeAll(f.fd, data);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

void writeAtomic(const std::string& path, std::span<const std::uint8_t> data, mode_t mode) {
    std::string dir = parentOf(path);
    // The temporary file lies beside the target because rename cannot cross file systems. For
    // "conf/app" the name is "conf/.app.", random hex digits and ".tmp"; a path without a folder
    // gets no prefix.
    std::string tmp = (dir.empty() ? std::string() : dir + "/") + "." + fileNameOf(path) + "." +
                      text::toHex(SecureRandom::bytes(6)) + ".tmp";
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
        if (f.fd < 0) fail("Cannot create", tmp, errno);
        try {
            writeAll(f.fd, data);
            // Flushes the content before the rename, so that a crash does not leave the final name
            // on data that never reached the disk.
            if (::fsync(f.fd) != 0) throw IOException(std::string("Cannot sync ") + tmp + ": " + std::strerror(errno));
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    // The new file brings its own mode, and a symbolic link at the path is itself replaced, not
    // its target.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may change errno.
        int err = errno;
        ::unlink(tmp.c_str());
        fail("Cannot replace", path, err);
    }
}

void writeAtomic(const std::string& path, const std::string& textValue, mode_t mode) {
    writeAtomic(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(textValue.data()), textValue.size()),
                mode);
}

void append(const std::string& path, const std::string& textValue, mode_t mode) {
    // With O_APPEND each write goes to the current end of the file, even when other processes
    // append too.
    Fd f{openForWrite(path, false, true, mode)};
    writeAll(f.fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(textValue.data()), textValue.size()));
}

std::string parentOf(const std::string& path) {
    // Works on the text alone: "a" gives "", "/a" gives "/", "/a/b" gives "/a" and "a/b/" gives
    // "a/b".
    auto p = path.find_last_of('/');
    if (p == std::string::npos) return "";
    if (p == 0) return "/";
    return path.substr(0, p);
}

std::string fileNameOf(const std::string& path) {
    auto p = path.find_last_of('/');
    // A path ending in a slash gives an empty name.
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    // When the working folder cannot be determined, the relative path is returned unchanged. Parts
    // such as ".." are not resolved.
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

FileLock::FileLock(const std::string& path) : fd_(-1) {
    // A local owner holds the descriptor at first, because the destructor of FileLock does not run
    // when its constructor throws. Non-blocking affects the open, not the flock below, which still
    // waits.
    Fd f{::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (f.fd < 0) fail("Cannot open lock file", path, errno);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) fail("Cannot examine lock file", path, errno);
    if (!S_ISREG(st.st_mode)) throw IOException("Lock file " + path + " is not a regular file");
    while (::flock(f.fd, LOCK_EX) != 0) {
        if (errno != EINTR) fail("Cannot lock", path, errno);
    }
    // Hands the descriptor to the object and leaves -1 behind, so the local owner closes nothing.
    std::swap(fd_, f.fd);
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace quorlin::common::files
