// The SSH connection service (RFC 4254) of an authenticated connection: once user authentication
// has succeeded it is the transport's active service and receives every message the transport
// does not handle. It owns the channel table and the pool of local channel numbers, answers the
// peer's channel opens and global requests, routes every channel message to its channel, hands
// channel data, EOF and close to an ordered queue of its own ("ConnectionProtocol.channelDataIn")
// unless the channel receives on the message path (its receive cache does),
// force-closes every channel when the connection ends and, when the connection has no idle
// time-out, probes the peer with a ping. Global requests live in GlobalRequests.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/GlobalRequest.h"
#include "common/ssh/SshMessage.h"
#include "ssh/connection/ChannelNumbers.h"
#include "ssh/connection/GlobalRequestHandler.h"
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
    // A peer's maximum packet size below this leaves no room for data: the confirmed channel is
    // closed again. Sizes from this up are used as given.
    static constexpr std::int64_t MINIMUM_REMOTE_PACKET_SIZE = 256;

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
    bool processMessage(const std::shared_ptr<const std::vector<std::uint8_t>>& payload) override;
    void stop() override;

    common::Context& getContext() override;
    bool isConnected() const;
    void sendMessage(std::shared_ptr<common::SshMessage> message);
    // The transport's UUID, by which the registry finds the connection record.
    std::string getSessionIdentifier() const;
    const std::shared_ptr<TransportProtocol>& getTransport() const { return transport_; }
    const std::string& getUsername() const { return username_; }
    std::shared_ptr<Connection> getConnectionRecord() const { return connection_.lock(); }

    // --- channel table
    // The smallest free local number, entered for the channel; -1 when none is free.
    std::int32_t allocateChannel(const std::shared_ptr<ChannelNG>& channel);
    // Gives the channel's number back and removes its entry (a second call changes nothing).
    void freeChannel(ChannelNG& channel);
    std::shared_ptr<ChannelNG> getChannel(std::int32_t id) const;
    std::size_t getChannelCount() const;
    // Opens a channel from this side: allocates its number and sends SSH_MSG_CHANNEL_OPEN with its
    // type, initial window, packet size and the request data. The channel's open future completes
    // with the peer's answer. ChannelOpenException (resource shortage) when no number is free.
    void openChannel(const std::shared_ptr<ChannelNG>& channel, std::vector<std::uint8_t> requestData = {});

    // --- global requests
    // Sends the request with want-reply and waits for the answer at most timeoutMs; the request
    // tells whether it is done, succeeded and what data came back.
    void sendGlobalRequestAndWait(const std::shared_ptr<common::GlobalRequest>& request, std::int64_t timeoutMs);
    void sendGlobalRequestSuccess(const std::string& name, std::span<const std::uint8_t> response);
    void sendGlobalRequestFailure(const std::string& name);
    // A handler of this connection for a request name (the context's handlers come first).
    void addGlobalRequestHandler(const std::string& name, std::shared_ptr<GlobalRequestHandler> handler);

    class ChannelFailureMessage;
    class GlobalRequestMessage;
    class GlobalRequestSuccess;
    class GlobalRequestFailure;

protected:
    virtual void onStart() = 0;
    // The local object of a channel the peer opens; UnsupportedChannelException or
    // ChannelOpenException refuse the open.
    virtual std::shared_ptr<ChannelNG> createChannel(const std::string& channelType,
                                                     const std::shared_ptr<Connection>& connection) = 0;
    // The endpoint's own handler for a global request name, if any.
    virtual std::shared_ptr<GlobalRequestHandler> getContextGlobalRequestHandler(const std::string&) { return nullptr; }
    void setConnectionRecord(const std::shared_ptr<Connection>& connection) { connection_ = connection; }

private:
    bool dispatch(std::span<const std::uint8_t> payload, const std::shared_ptr<const std::vector<std::uint8_t>>& owner);
    void processGlobalRequest(std::span<const std::uint8_t> payload);
    void processGlobalRequestSuccess(std::span<const std::uint8_t> payload);
    void processGlobalRequestFailure();
    void processChannelOpen(std::span<const std::uint8_t> payload);
    // The channel a message names, or none (logged: "<what> received with invalid channel id N").
    std::shared_ptr<ChannelNG> knownChannel(std::int32_t recipient, std::string_view what) const;
    // The same for a message about an open channel: SshException (a protocol error) for a channel
    // whose open the peer has not confirmed.
    std::shared_ptr<ChannelNG> recipientChannel(std::int32_t recipient, std::string_view what) const;
    void processChannelOpenConfirmation(std::span<const std::uint8_t> payload);
    void processChannelOpenFailure(std::span<const std::uint8_t> payload);
    void processChannelWindowAdjust(std::span<const std::uint8_t> payload);
    void processChannelData(int messageId, std::span<const std::uint8_t> payload,
                            const std::shared_ptr<const std::vector<std::uint8_t>>& owner);
    // SSH_MSG_CHANNEL_EOF, or SSH_MSG_CHANNEL_CLOSE when `close` is set.
    void processChannelEnd(std::span<const std::uint8_t> payload, bool close);
    void processChannelRequest(std::span<const std::uint8_t> payload);
    void processChannelRequestResponse(bool success, std::span<const std::uint8_t> payload);
    void sendOpenFailure(std::int32_t recipient, std::int32_t reason, const std::string& description);
    // A refused or failed channel gives its number and buffers back at once.
    void release(ChannelNG& channel);
    // Data, extended data, EOF and close of a channel, in arrival order: at once for a channel that
    // receives on the message path, else on the channel-data queue.
    void queueChannelTask(const ChannelNG& channel, std::function<void()> task);
    void ping();

    const std::shared_ptr<TransportProtocol> transport_;
    const std::string username_;
    std::weak_ptr<Connection> connection_;
    const std::int32_t channelLimit_;

    mutable std::mutex channelsLock_;
    ChannelNumbers freeIds_;
    std::map<std::int32_t, std::shared_ptr<ChannelNG>> channels_;

    mutable std::mutex handlersLock_;
    std::map<std::string, std::shared_ptr<GlobalRequestHandler>> globalRequestHandlers_;
    // Held for the whole of sendGlobalRequestAndWait: one request at a time.
    std::mutex globalRequestLock_;
    mutable std::mutex outstandingLock_;
    std::shared_ptr<common::GlobalRequest> outstandingRequest_;
};

}  // namespace quorlin::ssh
