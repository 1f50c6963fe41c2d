// The SSH connection service (RFC 4254) of an authenticated connection: once user authentication
// has succeeded it is the transport's active service and receives every message the transport
// does not handle. It answers the peer's global requests and channel opens; the channel table,
// windows and the liveness ping build on it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshMessage.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::ssh {

class ChannelNG;
class Connection;
class SshContext;

class ConnectionProtocol : public common::ExecutorOperationSupport,
                           public Service,
                           public std::enable_shared_from_this<ConnectionProtocol> {
public:
    // The global request the library uses to probe its peer; answered with success when received.
    static constexpr const char* PING_REQUEST = "ping@quorlin";

    ConnectionProtocol(std::shared_ptr<TransportProtocol> transport, std::string username);
    ~ConnectionProtocol() override;

    // The ordered queue of channel data, EOF and close ("ConnectionProtocol.channelDataIn").
    static int channelDataQueue();

    // Starts the service: the concrete side registers the connection as authenticated.
    void start() { onStart(); }

    // Service
    std::string getIdleLog() override;
    int getIdleTimeoutSeconds() override;
    bool idle() override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void stop() override;

    common::Context& getContext() override;
    bool isConnected() const;
    void sendMessage(std::shared_ptr<common::SshMessage> message);
    // The transport's UUID, by which the registry finds the connection record.
    std::string getSessionIdentifier() const;
    const std::shared_ptr<TransportProtocol>& getTransport() const { return transport_; }
    const std::string& getUsername() const { return username_; }
    std::shared_ptr<Connection> getConnectionRecord() const { return connection_.lock(); }

    void sendGlobalRequestSuccess(const std::string& name, std::span<const std::uint8_t> response);
    void sendGlobalRequestFailure(const std::string& name);

protected:
    virtual void onStart() = 0;
    // The local object of a channel the peer opens; UnsupportedChannelException or
    // ChannelOpenException refuse the open.
    virtual std::shared_ptr<ChannelNG> createChannel(const std::string& channelType,
                                                     const std::shared_ptr<Connection>& connection) = 0;
    void setConnectionRecord(const std::shared_ptr<Connection>& connection) { connection_ = connection; }

    void processGlobalRequest(std::span<const std::uint8_t> payload);
    void processGlobalRequestReply(bool success);
    void processChannelOpen(std::span<const std::uint8_t> payload);
    // Messages for a channel: with no channel of that identifier they are logged and dropped.
    void processChannelMessage(int messageId, std::span<const std::uint8_t> payload);
    void sendOpenFailure(std::int32_t recipient, std::int32_t reason, const std::string& description);

private:
    const std::shared_ptr<TransportProtocol> transport_;
    const std::string username_;
    std::weak_ptr<Connection> connection_;
    const std::int32_t channelLimit_;
};

}  // namespace quorlin::ssh
