/*
 * Turns logging settings into a set of sinks and passes log entries to them. A load closes the old
 * sinks, replaces the settings table, reads the settings through getProperty and builds new sinks;
 * the file watcher repeats this through ReloadCallback when the file changes. lock_ guards the
 * sinks and serialises loads and entries, while tableLock_ guards just the table pointer, so a
 * property can be read while an entry is being written. The methods ending in Locked expect the
 * caller to hold lock_. prepareLog needs no context and builds the text of one entry.
 */
#include "common/logger/DefaultLoggerContext.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "common/config/SettingsFolder.h"
#include "common/logger/FileLoggingContext.h"
#include "common/logger/FileWatchingService.h"
#include "common/logger/PropertiesFormat.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/IOUtils.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "common/util/Threads.h"

namespace quorlin::common {
namespace {
// Passed to each file sink as its idle limit: 30000 ms is 30 seconds.
constexpr std::int64_t kIdleCloseMillis = 30000;

// Problems with logging itself go here and not to the sinks, which may be closed or not yet built
// at that moment. The text is written in one call and flushed at once.
void reportOnStderr(const std::string& line, const std::exception_ptr& error) {
    std::string text = line + "\n";
    if (error) text += printableErrorChain(error);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// The match is exact, including case, against the names Log::name gives. An unknown name yields no
// value, so the caller picks the fallback.
std::optional<Log::Level> levelNamed(const std::string& name) {
    static const Log::Level all[] = {Log::Level::NONE, Log::Level::ERROR, Log::Level::WARN,
                                     Log::Level::INFO, Log::Level::DEBUG, Log::Level::TRACE};
    for (Log::Level l : all)
        if (name == Log::name(l)) return l;
    return std::nullopt;
}

// The date part of the header, cached per thread for the current second.
void appendDate(std::string& out) {
    // -1 differs from the current second, so a thread's first call fills the cache. Being per
    // thread, the buffer needs no lock.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[40];
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    if (tv.tv_sec != cachedSecond) {
        std::tm tm{};
        ::localtime_r(&tv.tv_sec, &tm);
        // When strftime returns 0 the buffer's content is undefined, so it is made an empty string
        // before it is appended.
        if (std::strftime(cached, sizeof cached, "%d %b %Y %H:%M:%S", &tm) == 0) cached[0] = 0;
        cachedSecond = tv.tv_sec;
    }
    char millis[8];
    // The milliseconds are computed on every call, outside the cache: 7250 microseconds give
    // ",007".
    std::snprintf(millis, sizeof millis, ",%03d", static_cast<int>(tv.tv_usec / 1000));
    out += cached;
    out += millis;
}

// Pads on the left, so the text ends at the column's right edge: "main" in width 20 gets 16 blanks
// before it. Longer text is kept whole and shifts the rest of the line.
void appendPadded(std::string& out, std::string_view text, std::size_t width) {
    if (text.size() < width) out.append(width - text.size(), ' ');
    out.append(text);
}
}  // namespace

// The change callback: it outlives a context that is dropped, and then does nothing.
struct DefaultLoggerContext::ReloadCallback : FileWatchingCallback {
    std::mutex lock;
    DefaultLoggerContext* context = nullptr;
    void changed(const std::string& path) override {
        // Held during the whole reload, so the context's destructor waits for a running reload
        // before it takes the sinks apart.
        std::lock_guard<std::mutex> g(lock);
        if (context && path == context->settingsFile_) context->loadFile();
    }
};

DefaultLoggerContext::DefaultLoggerContext() {
    settingsFile_ =
        files::absolutePath(settings::resolve(SystemProperties::get("mirvane.log.config", "logging.properties")));
    // Must come before the "mirvane.log.nothread" test, because that property is itself looked up
    // in the table loaded here.
    loadFile();
    if (text::equalsIgnoreCase(getProperty("mirvane.log.nothread", "false"), "true")) return;
    // A settings folder that does not exist yet (an application's own, before its first run)
    // has nothing to watch; that is no failure.
    if (!files::isDirectory(files::parentOf(settingsFile_))) return;
    reload_ = std::make_shared<ReloadCallback>();
    reload_->context = this;
    try {
        FileWatchingService::getInstance().registerFile(settingsFile_, reload_);
    } catch (...) {
        // Without a watcher the context still logs; it only misses later edits of the settings.
        reportOnStderr("Logging context could not be initialized!", std::current_exception());
    }
}

DefaultLoggerContext::~DefaultLoggerContext() {
    // Detach from the watcher first, and release that lock before taking lock_. A reload takes the
    // callback's lock and then lock_; holding them here in the opposite order could deadlock.
    if (reload_) {
        std::lock_guard<std::mutex> g(reload_->lock);
        reload_->context = nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& s : sinks_) s->close();
}

// Without a table the system properties answer. With one, even an empty one, the table alone
// decides, and a key it lacks gives no value. The shared pointer copied under the lock keeps the
// table alive if a reload replaces it during the search.
std::optional<std::string> DefaultLoggerContext::rawSetting(const std::string& key) {
    std::shared_ptr<const Table> table;
    {
        std::lock_guard<std::mutex> g(tableLock_);
        table = table_;
    }
    if (!table) return SystemProperties::get(key);
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

// Tokens are replaced in the default as well as in a configured value. Their names are looked up
// in the system properties, not in the settings table.
std::string DefaultLoggerContext::getProperty(const std::string& key, const std::string& defaultValue) {
    std::string value = rawSetting(key).value_or(defaultValue);
    return processTokenReplacements(value, [](const std::string& name) { return SystemProperties::get(name); });
}

// Copies value to the output in pieces: pos is the start of the text not yet copied, scan is where
// the search goes on. With x known as "1", "a${x}b" copies "a", appends "1", moves pos to 5 and
// finishes with "b", giving "a1b". Inserted values are not searched again, so a value that
// contains its own token cannot loop.
std::string DefaultLoggerContext::processTokenReplacements(
    const std::string& value, const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    std::string out;
    std::size_t pos = 0;
    std::size_t scan = 0;
    while (true) {
        std::size_t open = value.find("${", scan);
        if (open == std::string::npos) break;
        std::size_t close = value.find('}', open + 2);
        if (close == std::string::npos) break;
        std::string name = value.substr(open + 2, close - open - 2);
        if (name.find_first_of("\r\n") != std::string::npos) {  // "." stops at line ends
            // Moves on just past the "$", so a later "${" before the same "}" can still start a
            // token.
            scan = open + 1;
            continue;
        }
        if (auto v = lookup(name)) {
            out.append(value, pos, open - pos);
            out.append(*v);
            pos = close + 1;
        }
        // For an unknown name pos stays behind, so the token is copied unchanged with the text
        // that follows it.
        scan = close + 1;
    }
    out.append(value, pos, std::string::npos);
    return out;
}

// Gets values through the setting function alone and touches no sink, so it can run on any source
// of settings. The level, path and limits are asked for only when their sink is switched on;
// problems in the settings of a disabled sink are therefore not reported.
DefaultLoggerContext::Settings DefaultLoggerContext::readSettings(
    const std::function<std::string(const std::string&, const std::string&)>& setting) {
    Settings s;
    // An unusable setting must not take logging (or its callers) down: its default applies, and
    // the problem is said once per load.
    auto level = [&](const std::string& key) {
        const std::string name = setting(key, "INFO");
        if (auto l = levelNamed(name)) return *l;
        s.problems.push_back("Invalid logging level \"" + text::escapeControls(name) + "\" for " + key +
                             ": one of NONE, ERROR, WARN, INFO, DEBUG, TRACE is expected; using INFO");
        return Log::Level::INFO;
    };
    if (text::equalsIgnoreCase(setting("mirvane.log.console", "false"), "true")) s.console = level("mirvane.log.console.level");
    if (text::equalsIgnoreCase(setting("mirvane.log.file", "false"), "true")) {
        s.file = level("mirvane.log.file.level");
        s.path = setting("mirvane.log.file.path", "velmora.log");
        std::string problem;
        s.maxFiles = FileLoggingContext::maxFilesSetting("mirvane.log.file.maxFiles",
                                                         setting("mirvane.log.file.maxFiles", "10"), 10, &problem);
        if (!problem.empty()) s.problems.push_back(std::move(problem));
        // The string may just have been moved from, which leaves its content unspecified; clear it
        // before the next check reads it.
        problem.clear();
        s.maxSize = FileLoggingContext::maxSizeSetting("mirvane.log.file.maxSize",
                                                       setting("mirvane.log.file.maxSize", "20MB"), 20000000, &problem);
        if (!problem.empty()) s.problems.push_back(std::move(problem));
    }
    return s;
}

void DefaultLoggerContext::loadFile() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    loadFileLocked();
}

void DefaultLoggerContext::loadFileLocked() {
    // One sink failing to close must not keep the others open or stop the reload, so errors are
    // contained per sink.
    for (auto& s : sinks_) swallowErrors("DefaultLoggerContext", [&] { s->close(); });
    sinks_.clear();
    // With no sinks the maximum falls to -1, so isLogging can turn callers away without waiting
    // for the load to finish.
    updateMaxLevel();

    if (files::exists(settingsFile_)) {
        // Filled privately and published when complete, since other threads may be reading the old
        // table.
        auto table = std::make_shared<Table>();
        try {
            std::vector<std::uint8_t> bytes = files::readRegularFile(settingsFile_, MAX_SETTINGS_BYTES);
            properties::load(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *table);
        } catch (...) {
            reportOnStderr("Cannot read the logging settings " + settingsFile_, std::current_exception());
        }
        // Reached after a failed read too. The table then holds what was parsed before the error,
        // perhaps nothing, and missing keys take their defaults and not the system properties.
        std::lock_guard<std::mutex> tg(tableLock_);
        table_ = std::move(table);
    } else {
        std::lock_guard<std::mutex> tg(tableLock_);
        // A null table sends lookups to the system properties, also when the file has been deleted
        // since the last load.
        table_.reset();
    }

    // getProperty reads the table just published, so this must follow the replacement above.
    const Settings settings =
        readSettings([this](const std::string& key, const std::string& fallback) { return getProperty(key, fallback); });
    for (const std::string& problem : settings.problems) reportOnStderr(problem, nullptr);
    if (settings.console) enableConsoleLocked(*settings.console);
    if (settings.file) enableFileLocked(*settings.file, settings.path, settings.maxFiles, settings.maxSize);
    // Logged last, so the entry goes to the new sinks.
    logLocked(Log::Level::INFO, "Reloaded logging configuration {} [{}]",
              {files::fileNameOf(settingsFile_), settingsFile_});
}

void DefaultLoggerContext::enableConsole(Log::Level level) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    enableConsoleLocked(level);
}

// At most one console sink exists, so entries are not printed twice. A second call returns early
// and leaves the first sink's level as it was.
void DefaultLoggerContext::enableConsoleLocked(Log::Level level) {
    for (auto& s : sinks_)
        if (dynamic_cast<ConsoleLoggingContext*>(s.get())) return;
    sinks_.push_back(std::make_shared<ConsoleLoggingContext>(level));
    updateMaxLevel();
    logLocked(Log::Level::INFO, "Console logging enabled", {});
}

void DefaultLoggerContext::enableFile(Log::Level level, const std::string& file, int maxFiles, std::int64_t maxSize) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    enableFileLocked(level, file, maxFiles, maxSize);
}

void DefaultLoggerContext::enableFileLocked(Log::Level level, const std::string& file, int maxFiles,
                                            std::int64_t maxSize) {
    try {
        // If the constructor throws, nothing has been added and the sinks already in place go on
        // working. Unlike the console, several file sinks may exist side by side.
        sinks_.push_back(std::make_shared<FileLoggingContext>(level, file, maxFiles, maxSize, kIdleCloseMillis));
        updateMaxLevel();
    } catch (const IOException&) {
        reportOnStderr("Error logging to file", std::current_exception());
    }
}

// Must run after every change to sinks_; a stale, lower maximum would make isLogging refuse
// entries that a new sink wants.
void DefaultLoggerContext::updateMaxLevel() {
    int max = -1;
    for (auto& s : sinks_) {
        auto* a = dynamic_cast<AbstractLoggingContext*>(s.get());
        // A sink that does not expose a level counts as TRACE, so the quick test never hides
        // entries from it.
        int level = a ? static_cast<int>(a->getLevel()) : static_cast<int>(Log::Level::TRACE);
        if (level > max) max = level;
    }
    maxLevel_.store(max, std::memory_order_release);
}

bool DefaultLoggerContext::isLogging(Log::Level level) {
    // No sink can take a level more detailed than the most detailed sink level.
    if (static_cast<int>(level) > maxLevel_.load(std::memory_order_acquire)) return false;
    // The maximum is just a first filter; each sink's own answer decides. Levels above the maximum
    // return before this lock, which keeps disabled debug calls cheap.
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& s : sinks_)
        if (s->isLogging(level)) return true;
    return false;
}

// Does no level test of its own and hands the entry to every sink. The lock is held across all of
// them, so entries of different threads reach the sinks in one order.
void DefaultLoggerContext::log(Log::Level level, std::string_view message, std::exception_ptr error,
                               const std::vector<std::string>& args) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& s : sinks_) s->log(level, message, error, args);
}

void DefaultLoggerContext::logLocked(Log::Level level, std::string_view message, const std::vector<std::string>& args) {
    for (auto& s : sinks_) s->log(level, message, nullptr, args);
}

void DefaultLoggerContext::newline() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& s : sinks_) s->newline();
}

void DefaultLoggerContext::raw(Log::Level level, std::string_view text) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& s : sinks_) s->raw(level, text);
}

// Returns a copy of the list that shares the sinks. After a reload it still holds the old, closed
// ones.
std::vector<std::shared_ptr<LoggerContext>> DefaultLoggerContext::getSinks() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return sinks_;
}

// Gives lines such as "05 Mar 2024 10:15:30,007 [", the thread name padded to 20, "] ", the level
// padded to 6, " - " and the message.
std::string DefaultLoggerContext::prepareLog(Log::Level level, std::string_view message, const std::exception_ptr& error,
                                             const std::vector<std::string>& args) {
    std::string out;
    // An estimate that saves reallocations; the string still grows when the text is longer.
    out.reserve(64 + message.size() + 16 * args.size());
    appendDate(out);
    out += " [";
    appendPadded(out, Threads::currentName(), 20);
    out += "] ";
    appendPadded(out, Log::name(level), 6);
    out += " - ";
    if (args.empty() || message.find("{}") == std::string_view::npos) {
        out.append(message);
    } else {
        std::size_t pos = 0;
        // Arguments fill the "{}" marks from left to right: "{} of {}" with "3" and "8" gives "3
        // of 8". Surplus arguments are dropped and surplus marks stay as written. The search runs
        // over the message alone, so a "{}" inside an argument is not filled.
        for (const std::string& arg : args) {
            std::size_t at = message.find("{}", pos);
            if (at == std::string_view::npos) break;
            out.append(message.substr(pos, at - pos));
            out.append(arg);
            pos = at + 2;
        }
        out.append(message.substr(pos));
    }
    out += '\n';
    if (error) {
        // An error's messages may quote what a peer or a server sent: the chain is escaped like
        // every other outside text in a log line.
        out += printableErrorChain(error);
        out += '\n';
    }
    return out;
}

}  // namespace quorlin::common
