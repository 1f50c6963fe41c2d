// A sink that appends entries to a file. The file stays open between entries and is closed after a
// quiet period; before each write the sink notices a file that was removed, replaced or truncated
// by someone else, and rolls the file over ("name.1.ext", "name.2.ext", ...) once it has grown past
// its size limit. Write errors are reported on standard error, followed by a pause of 5 seconds.
// New log files are created with mode 0600. Entries are appended at the file's end as it is at
// the moment of writing, so several processes can share one log file; a symbolic link at the path
// is refused, never followed.
//
// A sink writes only to what is a log: a regular file of the process's own user (never a FIFO,
// which would hold every writer once full, a device or another user's file), and at its creation a
// file that is empty or begins with a log entry. The settings that name the file may come from a
// folder someone else prepared; they must not be able to append entries to a file that holds
// something else (credentials, a shell's start-up file) nor roll it away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/logger/Log.h"

namespace quorlin::common {

class FileLoggingContext : public AbstractLoggingContext {
public:
    // Ranges of the settings that give maxFiles and maxSize (the default context's and the
    // per-connection logs'): at most 1000 rolled-over files, from 64 KiB (one write buffer: a
    // smaller limit rolls the file at almost every entry) to 1 TiB per file.
    static constexpr int MAX_FILES_LIMIT = 1000;
    static constexpr std::int64_t MIN_SIZE_LIMIT = 65536;
    static constexpr std::int64_t MAX_SIZE_LIMIT = std::int64_t{1} << 40;
    // The value of the setting `key` as a number of files (1 to MAX_FILES_LIMIT) or as a size in
    // the notation of IOUtils::fromByteSize (MIN_SIZE_LIMIT to MAX_SIZE_LIMIT). For a value that
    // is malformed or out of range the default applies, and the reason is put in `problem`, or
    // written on standard error without one.
    static int maxFilesSetting(const std::string& key, const std::string& value, int defaultValue,
                               std::string* problem = nullptr);
    static std::int64_t maxSizeSetting(const std::string& key, const std::string& value, std::int64_t defaultValue,
                                       std::string* problem = nullptr);

    // Opens the file (creating missing folders); IOException when it cannot be opened or is not
    // a log (see above). maxFiles below 1 counts as 1; the rollover costs one look at the folder
    // and one rename per rolled-over file that exists, whatever maxFiles is.
    FileLoggingContext(Log::Level level, std::string file, int maxFiles, std::int64_t maxSize,
                       std::int64_t idleCloseMillis);
    ~FileLoggingContext() override;
    FileLoggingContext(const FileLoggingContext&) = delete;
    FileLoggingContext& operator=(const FileLoggingContext&) = delete;

    // The level admits it and the sink is healthy or its pause after a write error is over.
    bool isLogging(Log::Level level) override;
    // These write whatever they are handed; the level only acts through isLogging.
    void log(Log::Level level, std::string_view message, std::exception_ptr error,
             const std::vector<std::string>& args) override;
    void newline() override;
    void raw(Log::Level level, std::string_view text) override;
    void close() override;

    void logToFile(std::string_view text, bool flush);
    const std::string& getFile() const;
    bool isOpen() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint64_t hookId_ = 0;
};

}  // namespace quorlin::common
