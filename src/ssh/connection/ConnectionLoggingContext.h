// The per-connection logs of a connection manager. When a connection is registered, and again when
// its peer's identification has been accepted, the logging settings decide whether it gets a
// rolling log file of its own; while one of its tasks runs, the manager makes this the thread's
// logging context, so what the library logs there at a level the file accepts goes to that file
// instead of the default log.
//
// Settings (through the default logging context's properties) under "mirvane.log.connection"
// followed by a suffix, overridden by "mirvane.log.connection.<manager>" followed by the same
// suffix: ".level", ".filenameFormat" ("${timestamp}__${uuid}.log"), ".maxFiles" (10), ".maxSize"
// (20MB), ".timestampFormat" ("yyyy-MM-dd-HH-mm-ss-SSS", overridden by ".timestampPattern") and
// the filters ".remoteAddr", ".remotePort", ".localAddr", ".localPort", ".ident", ".user". The
// switch "mirvane.log.connection.<manager>" must be "true" (its default: whether the default
// level is not NONE).
//
// The file path comes from the template; what the peer sends ("${ident}") keeps only the
// characters [A-Za-z0-9._-], at most 64 of them. Files are created 0600 and never through a
// symbolic link.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/events/Event.h"
#include "common/logger/FileLoggingContext.h"
#include "common/logger/Log.h"

namespace quorlin::ssh {

class Connection;
class ConnectionManager;

class ConnectionLoggingContext : public common::LoggerContext,
                                 public common::EventListener,
                                 public std::enable_shared_from_this<ConnectionLoggingContext> {
public:
    static constexpr std::size_t MAX_IDENT_LENGTH = 64;

    ConnectionLoggingContext(common::Log::Level level, ConnectionManager& manager) : level_(level), manager_(manager) {}

    // A level by its exact name; IllegalArgumentException "No enum constant <name>" otherwise.
    static common::Log::Level parseLevel(const std::string& name);
    // What of the peer's identification may go into a file name.
    static std::string fileNameSafe(const std::string& text);

    // Called by the manager under its lock when it registers a connection: listens to the
    // connection's events and starts its log when the settings select it (IOException when the
    // file cannot be opened).
    void open(Connection& connection);
    // Called by the manager when it removes a connection: closes its log.
    void close(Connection& connection);

    // LoggerContext, for the connection bound to the calling thread.
    void close() override {}
    bool isLogging(common::Log::Level level) override;
    void log(common::Log::Level level, std::string_view message, std::exception_ptr error,
             const std::vector<std::string>& args) override;
    void newline() override;
    void raw(common::Log::Level level, std::string_view text) override;
    // Starts the log of a connection whose identification arrives and passes the settings.
    void processEvent(const common::EventPtr& event) override;

    common::Log::Level getLevel() const { return level_; }
    // The open log of a connection, or null.
    std::shared_ptr<common::FileLoggingContext> logOf(const Connection& connection) const;

private:
    std::string setting(const std::string& suffix, const std::string& defaultValue) const;
    bool evaluate(Connection& connection) const;
    void startLogging(Connection& connection);
    std::shared_ptr<common::FileLoggingContext> currentLog() const;

    const common::Log::Level level_;
    ConnectionManager& manager_;
    mutable std::mutex lock_;
    std::map<const Connection*, std::shared_ptr<common::FileLoggingContext>> logs_;
    // Lets threads of connections without a log answer without the lock.
    std::atomic<std::size_t> openLogs_{0};
};

}  // namespace quorlin::ssh
