// The process-wide logging context: reads "logging.properties" (or the system properties when that
// file does not exist), builds the console and file sinks the settings ask for, hands every entry to
// all of them, and loads the settings again when the file changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/logger/Log.h"

namespace quorlin::common {

class DefaultLoggerContext : public RootLoggerContext {
public:
    // Only a regular file of at most this size is read as the settings; anything else is reported
    // as unreadable, and the defaults apply.
    static constexpr std::size_t MAX_SETTINGS_BYTES = 1 << 20;

    // Reads "mirvane.log.config" (default "logging.properties", a relative name taken in the
    // settings folder of common/config/SettingsFolder.h), loads the settings and, unless
    // "mirvane.log.nothread" is "true", watches the settings file for changes.
    DefaultLoggerContext();
    ~DefaultLoggerContext() override;
    DefaultLoggerContext(const DefaultLoggerContext&) = delete;
    DefaultLoggerContext& operator=(const DefaultLoggerContext&) = delete;

    std::string getProperty(const std::string& key, const std::string& defaultValue) override;

    // Closes every sink and builds new ones from the settings of this moment. Never throws:
    // unusable settings are reported on standard error and their defaults apply.
    void loadFile();
    void enableConsole(Log::Level level);
    void enableFile(Log::Level level, const std::string& file, int maxFiles, std::int64_t maxSize);

    void close() override {}
    bool isLogging(Log::Level level) override;
    void log(Log::Level level, std::string_view message, std::exception_ptr error,
             const std::vector<std::string>& args) override;
    void newline() override;
    void raw(Log::Level level, std::string_view text) override;

    // The absolute path of the settings file.
    const std::string& getSettingsFile() const { return settingsFile_; }
    // The sinks in use (for inspection).
    std::vector<std::shared_ptr<LoggerContext>> getSinks();

    // The text of one entry: header, message with "{}" filled in, "\n", and the error's report.
    static std::string prepareLog(Log::Level level, std::string_view message, const std::exception_ptr& error,
                                  const std::vector<std::string>& args);
    // What a settings table asks for, as loadFile builds it: `setting` answers getProperty (key,
    // default). Unusable values (a level that is not one of the six names, maxFiles or maxSize
    // malformed or out of range) are listed in `problems`, and their defaults apply.
    struct Settings {
        std::optional<Log::Level> console;  // a console sink of that level
        std::optional<Log::Level> file;     // a file sink of that level, with:
        std::string path;
        int maxFiles = 10;
        std::int64_t maxSize = 20000000;
        std::vector<std::string> problems;
    };
    static Settings readSettings(const std::function<std::string(const std::string&, const std::string&)>& setting);
    // Replaces each "${name}" whose name the lookup knows by its value; others stay as written.
    static std::string processTokenReplacements(
        const std::string& value, const std::function<std::optional<std::string>(const std::string&)>& lookup);

private:
    using Table = std::map<std::string, std::string>;
    struct ReloadCallback;

    void loadFileLocked();
    void enableConsoleLocked(Log::Level level);
    void enableFileLocked(Log::Level level, const std::string& file, int maxFiles, std::int64_t maxSize);
    void logLocked(Log::Level level, std::string_view message, const std::vector<std::string>& args);
    void updateMaxLevel();
    std::optional<std::string> rawSetting(const std::string& key);

    std::recursive_mutex lock_;
    std::vector<std::shared_ptr<LoggerContext>> sinks_;
    // The most detailed level any sink may admit (-1 without sinks): a cheap first test.
    std::atomic<int> maxLevel_{-1};
    std::mutex tableLock_;
    std::shared_ptr<const Table> table_;  // null: the system properties themselves
    std::string settingsFile_;
    std::shared_ptr<ReloadCallback> reload_;
};

}  // namespace quorlin::common
