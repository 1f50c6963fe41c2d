// The record of one live SSH connection in the connection registry: its identity (the transport's
// UUID), addresses, listeners, free properties, the futures that tell when it is authenticated or
// disconnected, and the way to disconnect it. A record keeps its transport; the transport refers
// back to the record without owning it.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/events/Event.h"
#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/SshConnection.h"
#include "nio/Channels.h"

namespace quorlin::common {
class SshPublicKey;
}

namespace quorlin::ssh {

class TransportProtocol;
class ConnectionProtocol;
class ConnectionManager;
class SshContext;

// Completed with success when the connection service starts after authentication, with failure
// when the connection ends before that.
class AuthenticatedFuture : public common::AbstractRequestFuture {
public:
    explicit AuthenticatedFuture(std::string transportId) : transportId_(std::move(transportId)) {}
    void done(bool success) override;

private:
    const std::string transportId_;
};

// Completed with success when the transport's socket has closed.
class DisconnectRequestFuture : public common::AbstractRequestFuture {};

class Connection : public common::SshConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<TransportProtocol> transport, ConnectionManager& manager);

    // The transport's UUID: the registry key and the name of the connection in log lines.
    const std::string& getUUID() const { return uuid_; }
    std::string toString() const { return uuid_; }

    const std::shared_ptr<TransportProtocol>& getTransport() const { return transport_; }
    std::shared_ptr<ConnectionProtocol> getConnectionProtocol() const;
    void setConnectionProtocol(std::shared_ptr<ConnectionProtocol> protocol);
    std::optional<std::string> getUsername() const;
    void setUsername(std::string name);
    std::chrono::system_clock::time_point getStartTime() const { return started_; }
    SshContext& getContext() const;

    const nio::InetSocketAddress& getRemoteAddress() const { return remoteAddress_; }
    const nio::InetSocketAddress& getLocalAddress() const { return localAddress_; }
    void setAddresses(nio::InetSocketAddress remote, nio::InetSocketAddress local);
    const std::string& getRemoteIPAddress() const { return remoteAddress_.host; }
    int getRemotePort() const { return remoteAddress_.port; }
    int getLocalPort() const { return localAddress_.port; }
    // The peer's identification line, trimmed; empty until it has arrived.
    std::string getRemoteIdentification() const;
    // The host key of the last key exchange, or null before the first.
    std::shared_ptr<common::SshPublicKey> getHostKey() const;

    AuthenticatedFuture& getAuthenticatedFuture() const;
    DisconnectRequestFuture& getDisconnectFuture() const;
    bool isDisconnected() const;

    // Free per-connection attributes (empty std::any when a key has none).
    std::any getProperty(const std::string& key) const;
    void setProperty(const std::string& key, std::any value);

    void addEventListener(std::shared_ptr<common::EventListener> listener);
    // Delivers to a copy of the listener list; a failing listener is logged and the rest still run.
    void fireEvent(const common::EventPtr& event) override;
    common::SshConnectionManager& getConnectionManager() override;

    // Unless the record is closed: the transport disconnects "By Application" (reason 11) and the
    // caller waits up to 60 seconds for the socket to close; a socket still open then is closed.
    void disconnect(const std::string& text = "By Application");
    // Used by the manager when it removes the record: no listeners and no service are kept.
    void close();
    bool isClosed() const;

private:
    const std::shared_ptr<TransportProtocol> transport_;
    ConnectionManager& manager_;
    const std::string uuid_;
    const std::chrono::system_clock::time_point started_;
    mutable std::mutex lock_;
    std::shared_ptr<ConnectionProtocol> connectionProtocol_;
    std::optional<std::string> username_;
    std::map<std::string, std::any> properties_;
    nio::InetSocketAddress remoteAddress_;
    nio::InetSocketAddress localAddress_;
    std::vector<std::shared_ptr<common::EventListener>> listeners_;
    bool closed_ = false;
};

}  // namespace quorlin::ssh
