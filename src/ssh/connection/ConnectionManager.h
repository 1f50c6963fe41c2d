// The registry of live connections: a transport is registered when its socket connects, marked
// authenticated when the connection service starts and removed after its socket has closed. The
// manager also binds a connection to the thread that runs one of its tasks, together with its
// per-connection logging context.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/logger/Log.h"
#include "common/ssh/SshConnectionManager.h"
#include "ssh/connection/ConnectionLoggingContext.h"

namespace quorlin::ssh {

class Connection;
class ConnectionProtocol;
class SshContext;
class TransportProtocol;

class ConnectionManager : public common::SshConnectionManager {
public:
    // "client", with the per-connection log level of the logging setting
    // "mirvane.log.connection.level" (default "NONE"; IllegalArgumentException for another text).
    ConnectionManager();
    // IllegalArgumentException "There is already a connection manager registered named %s".
    ConnectionManager(std::string name, common::Log::Level level);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    std::shared_ptr<Connection> registerTransport(const std::shared_ptr<TransportProtocol>& transport,
                                                  SshContext& context);
    // Marks the protocol's connection authenticated and completes its authenticated future.
    // IllegalArgumentException "Cannot set connection instance on non-existent transport!".
    std::shared_ptr<Connection> registerConnection(const std::shared_ptr<ConnectionProtocol>& protocol);
    void unregisterTransport(const TransportProtocol& transport);

    void setupConnection(const std::shared_ptr<common::SshConnection>& connection) override;
    void clearConnection() override;
    std::shared_ptr<common::SshConnection> getCurrentConnection() override;

    std::size_t activeConnectionCount() const;
    const std::string& getName() const { return name_; }
    ConnectionLoggingContext& getLoggingContext() { return *loggingContext_; }

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Connection>> active_;
    const std::string name_;
    const std::shared_ptr<ConnectionLoggingContext> loggingContext_;
};

}  // namespace quorlin::ssh
