// A sink that appends entries to a file. The file stays open between entries and is closed after a
// quiet period; before each write the sink notices a file that was removed, replaced or truncated
// by someone else, and rolls the file over ("name.1.ext", "name.2.ext", ...) once it has grown past
// its size limit. Write errors are reported on standard error, followed by a pause of 5 seconds.
// New log files are created with mode 0600. Entries are appended at the file's end as it is at
// the moment of writing, so several processes can share one log file; a symbolic link at the path
// is refused, never followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/logger/Log.h"

namespace quorlin::common {

class FileLoggingContext : public AbstractLoggingContext {
public:
    // Opens the file (creating missing folders); IOException when it cannot be opened. maxFiles
    // below 1 counts as 1.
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
