// The per-connection log of a connection manager: while a connection's task runs, the manager
// makes this the thread's logging context, and the manager opens and closes it for each
// connection it registers. Until per-connection log files exist it admits no message, so every
// line goes to the default log.
#pragma once

#include "common/events/Event.h"
#include "common/logger/Log.h"

namespace quorlin::ssh {

class Connection;
class ConnectionManager;

class ConnectionLoggingContext : public common::LoggerContext, public common::EventListener {
public:
    ConnectionLoggingContext(common::Log::Level level, ConnectionManager& manager) : level_(level), manager_(manager) {}

    // Called by the manager when it registers a connection (under its lock), and when it removes it.
    void open(Connection& connection);
    void close(Connection& connection);

    void close() override {}
    bool isLogging(common::Log::Level) override { return false; }
    void log(common::Log::Level, std::string_view, std::exception_ptr, const std::vector<std::string>&) override {}
    void newline() override {}
    void raw(common::Log::Level, std::string_view) override {}
    void processEvent(const common::EventPtr&) override {}

    common::Log::Level getLevel() const { return level_; }

private:
    common::Log::Level level_;
    ConnectionManager& manager_;
};

}  // namespace quorlin::ssh
