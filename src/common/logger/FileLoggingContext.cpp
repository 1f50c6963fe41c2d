/*
 * Appends log text to one file through a memory buffer, rolls the file over by size, and turns two
 * text settings into range-checked numbers. A write takes the state's mutex, gives up while an
 * error pause lasts, closes a file left idle too long, opens one if none is open, compares the
 * path with the open file, and then fills the buffer, which is flushed on request or once full.
 * The functions inside the state that open, write and close do not lock; their callers hold the
 * mutex. The exit hook holds only a weak reference to the state, so it does nothing once the
 * context is gone.
 */
#include "common/logger/FileLoggingContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/logger/DefaultLoggerContext.h"
#include "common/util/DateTime.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/IOUtils.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/Text.h"

namespace quorlin::common {
namespace {
constexpr std::size_t kBufferSize = 65536;
// Added to the time of a failed write to give pauseEnd, which counts only while healthy is false.
constexpr std::int64_t kPauseMillis = 5000;

using Identity = std::pair<dev_t, ino_t>;

[[noreturn]] void ioFail(const std::string& what, const std::string& path, int err) {
    throw IOException(what + " " + path + ": " + std::strerror(err));
}

// Moves `at` past exactly n digits. On failure `at` stays where the match broke off; the caller
// gives up then and does not use it again.
bool digits(std::string_view s, std::size_t& at, std::size_t n) {
    for (std::size_t end = at + n; at < end; ++at)
        if (at >= s.size() || !text::isAsciiDigit(s[at])) return false;
    return true;
}

bool literal(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// Whether the text begins with the header of an entry ("dd MMM yyyy HH:mm:ss,SSS [", the month
// as the locale abbreviates it), after any empty lines.
bool beginsWithLogEntry(std::string_view head) {
    std::size_t at = 0;
    while (at < head.size() && head[at] == '\n') ++at;
    if (!digits(head, at, 2) || !literal(head, at, ' ')) return false;
    // The month is any run of 1 to 17 bytes without a space or line break, since its spelling
    // depends on the locale. In "05 Mar 2024 10:15:30,123 [" it starts at 3 and the loop stops at
    // 6, on the space.
    const std::size_t month = at;
    while (at < head.size() && at - month <= 16 && head[at] != ' ' && head[at] != '\n') ++at;
    if (at == month || !literal(head, at, ' ')) return false;
    return digits(head, at, 4) && literal(head, at, ' ') && digits(head, at, 2) && literal(head, at, ':') &&
           digits(head, at, 2) && literal(head, at, ':') && digits(head, at, 2) && literal(head, at, ',') &&
           digits(head, at, 3) && literal(head, at, ' ') && literal(head, at, '[');
}

void reportSetting(std::string* problem, const std::string& key, const std::string& value, const std::string& why,
                   const std::string& fallback) {
    std::string line = "Invalid " + key + " \"" + text::escapeControls(value) + "\": " + why + "; using " + fallback;
    if (problem) {
        *problem = std::move(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

int FileLoggingContext::maxFilesSetting(const std::string& key, const std::string& value, int defaultValue,
                                        std::string* problem) {
    std::int64_t n = 0;
    try {
        n = text::parseLong(value);
    } catch (...) {
        reportSetting(problem, key, value, formatErrorChain(std::current_exception()), std::to_string(defaultValue));
        return defaultValue;
    }
    // Checked in 64 bits, before the narrowing cast below: 4294967297 would otherwise turn into 1
    // and pass.
    if (n < 1 || n > MAX_FILES_LIMIT) {
        reportSetting(problem, key, value, "between 1 and " + std::to_string(MAX_FILES_LIMIT) + " files are kept",
                      std::to_string(defaultValue));
        // The default is handed back as given; it does not go through the range check.
        return defaultValue;
    }
    return static_cast<int>(n);
}

std::int64_t FileLoggingContext::maxSizeSetting(const std::string& key, const std::string& value,
                                                std::int64_t defaultValue, std::string* problem) {
    std::int64_t n = 0;
    try {
        n = IOUtils::fromByteSize(value);
    } catch (...) {
        reportSetting(problem, key, value, formatErrorChain(std::current_exception()),
                      std::to_string(defaultValue) + " bytes");
        return defaultValue;
    }
    // Both limits are allowed values: 65536 passes, 65535 falls back to the default.
    if (n < MIN_SIZE_LIMIT || n > MAX_SIZE_LIMIT) {
        reportSetting(problem, key, value,
                      "the size must be between " + std::to_string(MIN_SIZE_LIMIT) + " and " +
                          std::to_string(MAX_SIZE_LIMIT) + " bytes",
                      std::to_string(defaultValue) + " bytes");
        return defaultValue;
    }
    return n;
}

// What the sink shares with its exit hook. `lock` guards the descriptor, the buffer, the identity
// and lastWrite; `healthy` and `pauseEnd` are atomic because isLogging reads them without the
// lock. The path and the limits are set in the constructor and stay as they are.
struct FileLoggingContext::State {
    std::mutex lock;
    std::string file;
    int maxFiles;
    std::int64_t maxSize;
    // In milliseconds; a value below 1 turns the idle closing off.
    std::int64_t idleClose;
    // -1 while no file is open.
    int fd = -1;
    std::string buffer;
    // Device and inode of the open file; checkRollingLog compares them with what the path names.
    std::optional<Identity> identity;
    // Time of the last successful write; 0 before the first one, which keeps the idle check from
    // acting.
    std::int64_t lastWrite = 0;
    std::atomic<std::int64_t> pauseEnd{0};
    std::atomic<bool> healthy{true};

    // The identity of the open file itself, not of whatever the path names now.
    std::optional<Identity> readFileKey() const {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
        return Identity{st.st_dev, st.st_ino};
    }

    // Appends at the file's end whoever else writes it (another process logging to the same file,
    // say), so no entry overwrites another. A symbolic link at the path is refused, not followed;
    // so is what is not a log (see the header). The first opening (`first`) also looks at what
    // the file holds.
    void createLogFile(bool first = false) {
        // Non-blocking, so that a FIFO at the path does not hold the opening.
        int f = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (f < 0) {
            // Saved at once, as the lstat below may overwrite errno.
            int err = errno;
            struct stat st {};
            // ELOOP also comes from too many links among the path's folders, so lstat confirms
            // that the last part itself is the link.
            if (err == ELOOP && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                throw IOException("Cannot open " + file + ": it is a symbolic link, which is not followed");
            ioFail("Cannot open", file, err);
        }
        // These checks ask the open descriptor, not the path, so they hold for the very file that
        // will be written even if the path is renamed meanwhile.
        struct stat st {};
        std::string refusal;
        if (::fstat(f, &st) != 0)
            refusal = std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            refusal = "it is not a regular file";
        else if (st.st_uid != ::geteuid())
            refusal = "it belongs to another user";
        else if (first && st.st_size > 0) {
            // A header with a three-letter month takes 26 bytes, which leaves room for 38 empty
            // lines before it; with the longest month accepted, 17 bytes, 24 still fit.
            char head[64];
            // This read is why the file is opened for reading too. A failed read counts as a
            // refusal, and n is tested for that before it is cast to an unsigned size.
            ssize_t n = ::pread(f, head, sizeof head, 0);
            if (n < 0 || !beginsWithLogEntry(std::string_view(head, static_cast<std::size_t>(n))))
                refusal = "it holds something other than log entries";
        }
        if (!refusal.empty()) {
            ::close(f);
            throw IOException("Cannot log to " + file + ": " + refusal);
        }
        // The state takes the descriptor only after every check has passed, so a refusal leaves fd
        // unchanged. Callers must have closed an earlier file first, or its descriptor would be
        // lost here.
        fd = f;
        buffer.clear();
        buffer.reserve(kBufferSize);
        identity = readFileKey();
    }

    void flushBuffer() {
        std::size_t done = 0;
        while (done < buffer.size()) {
            // A write may take only part of the data: of 100 bytes it may accept 60, and the next
            // round then starts at offset 60 with the remaining 40.
            ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                // Drops all buffered text, so that the closeLog at the start of tryRecover does
                // not try the same bytes again.
                buffer.clear();
                ioFail("Cannot write", file, err);
            }
            done += static_cast<std::size_t>(n);
        }
        buffer.clear();
    }

    void write(std::string_view text, bool flush) {
        buffer.append(text);
        // The buffer size is a trigger, not a cap: a text of 100000 bytes is appended whole and
        // then flushed at once.
        if (flush || buffer.size() >= kBufferSize) flushBuffer();
    }

    // Can be called at any time, also when nothing is open. Buffered text is flushed first, while
    // the descriptor is still valid; an error there is swallowed so that the descriptor is closed
    // in any case.
    void closeLog() noexcept {
        if (fd >= 0) {
            try {
                flushBuffer();
            } catch (...) {
            }
            ::close(fd);
        }
        fd = -1;
        buffer.clear();
        identity.reset();
    }

    void ensureOpen() {
        if (fd < 0) {
            createLogFile();
            healthy.store(true);
        }
    }

    void checkRollingLog() {
        if (fd < 0) return;
        struct stat st {};
        // lstat looks at the path itself, so a symbolic link put there shows its own inode,
        // differs from the open file, and is then refused by the reopening.
        if (::lstat(file.c_str(), &st) != 0) {
            // ENOTDIR means that a folder of the path has given way to something else. Other
            // errors do not show that the file is gone, so the open file is kept and the error is
            // raised.
            if (errno != ENOENT && errno != ENOTDIR) ioFail("Cannot read the attributes of", file, errno);
            closeLog();  // removed or moved away: start a new file at the path
            createLogFile();
            return;
        }
        // A descriptor follows the file, not its name. Without this test, entries would keep going
        // to the renamed file after another process had rolled the log over.
        if (identity && *identity != Identity{st.st_dev, st.st_ino}) {
            closeLog();  // the path names another file (or a link) now
            createLogFile();
            return;
        }
        // The path names the open file, so its size is the open file's length. A file truncated
        // by someone else needs nothing: appends go to its end as it is now.
        if (st.st_size > maxSize) {
            // Closing comes first, so that buffered text lands in the old file before it is
            // renamed. As the size is tested before the write, a file may pass the limit by the
            // last text: with a limit of 65536, a file of 65530 bytes still takes a 200-byte entry
            // and is rolled before the next one.
            closeLog();
            IOUtils::rollover(file, maxFiles);
            createLogFile();
        }
    }

    // One more attempt at the text that has just failed, on a freshly opened file. Success sets
    // healthy again, and the pause noted just before no longer matters.
    void tryRecover(std::string_view text, bool flush) noexcept {
        try {
            closeLog();
            ensureOpen();
            if (fd >= 0) {
                write(text, flush);
                lastWrite = datetime::currentTimeMillis();
                healthy.store(true);
            }
        } catch (...) {
            // The text is lost; the pause keeps the next writes from failing in a loop.
        }
    }

    void logToFile(std::string_view text, bool flush) {
        std::lock_guard<std::mutex> g(lock);
        const std::int64_t now = datetime::currentTimeMillis();
        // Text arriving during the pause is dropped without a report. After a failure at 100000
        // that left the sink unhealthy, a text at 104999 is dropped and one at 105000 is tried.
        if (!healthy.load() && now < pauseEnd.load()) return;
        try {
            // Tested when a text arrives, not by a timer: with idleClose 60000 and the last write
            // at 1000, a text at 61000 closes the file, and ensureOpen opens whatever the path
            // names now.
            if (idleClose >= 1 && lastWrite >= 1 && now - lastWrite >= idleClose) closeLog();
            ensureOpen();
            checkRollingLog();
            if (fd < 0) return;
            write(text, flush);
            lastWrite = now;
            healthy.store(true);
        } catch (...) {
            auto error = std::current_exception();
            std::string trace = printableErrorChain(error);
            std::fprintf(stderr, "Failed to log to %s\n%s", files::fileNameOf(file).c_str(), trace.c_str());
            std::fflush(stderr);
            // Stored before healthy turns false, so that isLogging, which reads the two without
            // the lock in the opposite order, does not combine the new failure with an old pause
            // end.
            pauseEnd.store(now + kPauseMillis);
            healthy.store(false);
            tryRecover(text, flush);
        }
    }
};

FileLoggingContext::FileLoggingContext(Log::Level level, std::string file, int maxFiles, std::int64_t maxSize,
                                       std::int64_t idleCloseMillis)
    : AbstractLoggingContext(level), state_(std::make_shared<State>()) {
    state_->file = std::move(file);
    state_->maxFiles = maxFiles < 1 ? 1 : maxFiles;  // the rollover keeps at least one copy
    state_->maxSize = maxSize;
    state_->idleClose = idleCloseMillis;
    if (!files::exists(state_->file)) {
        try {
            files::createDirectories(files::parentOf(files::absolutePath(state_->file)));
        } catch (...) {
            // The opening below reports what matters.
        }
    }
    {
        std::lock_guard<std::mutex> g(state_->lock);
        // Only this opening looks at the content; later ones repeat just the type and owner
        // checks. An exception here leaves the constructor before the hook is added, so no hook
        // stays behind.
        state_->createLogFile(true);
    }
    // A shared pointer in the hook would keep the state alive, and its file open, for as long as
    // the hook is registered.
    std::weak_ptr<State> weak = state_;
    hookId_ = ShutdownHooks::add("FileLoggingContext", [weak] {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> g(s->lock);
            s->closeLog();
        }
    });
}

FileLoggingContext::~FileLoggingContext() {
    if (hookId_) ShutdownHooks::remove(hookId_);
    // The hook takes the same lock, so whichever closes second finds fd at -1 and has nothing left
    // to do.
    std::lock_guard<std::mutex> g(state_->lock);
    state_->closeLog();
}

bool FileLoggingContext::isLogging(Log::Level level) {
    if (!admits(level_, level)) return false;
    // Read without the lock, so the answer may be outdated by the time of the write; logToFile
    // tests the pause again under the lock.
    return state_->healthy.load() || datetime::currentTimeMillis() >= state_->pauseEnd.load();
}

void FileLoggingContext::log(Log::Level level, std::string_view message, std::exception_ptr error,
                             const std::vector<std::string>& args) {
    logToFile(DefaultLoggerContext::prepareLog(level, message, error, args), true);
}

void FileLoggingContext::newline() { logToFile("\n", true); }

void FileLoggingContext::raw(Log::Level level, std::string_view text) {
    // Left in the buffer, so that the header normally leaves in the same write as the text that
    // follows.
    logToFile(DefaultLoggerContext::prepareLog(level, "", nullptr, {}), false);
    logToFile(text, true);
}

// Not final: the next text written opens the file again through ensureOpen.
void FileLoggingContext::close() {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->closeLog();
}

void FileLoggingContext::logToFile(std::string_view text, bool flush) { state_->logToFile(text, flush); }

const std::string& FileLoggingContext::getFile() const { return state_->file; }

bool FileLoggingContext::isOpen() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->fd >= 0;
}

}  // namespace quorlin::common
