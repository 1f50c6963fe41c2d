#include "ssh/connection/ConnectionProtocol.h"

#include "common/logger/Log.h"
#include "common/ssh/ChannelOpenException.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/Payload.h"

namespace quorlin::ssh {

using common::Log;

namespace {

class ChannelFailureMessage : public common::SshMessage {
public:
    ChannelFailureMessage(std::int32_t recipient, std::int32_t reason, std::string description)
        : recipient_(recipient), reason_(reason), description_(std::move(description)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_CHANNEL_OPEN_FAILURE));
        payload::putUint32(buffer, static_cast<std::uint32_t>(recipient_));
        payload::putUint32(buffer, static_cast<std::uint32_t>(reason_));
        payload::putString(buffer, description_);
        payload::putString(buffer, std::string_view());
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled())
            Log::debug("Sent SSH_MSG_CHANNEL_OPEN_FAILURE {} {} remote={}", description_, reason_, recipient_);
    }

private:
    const std::int32_t recipient_;
    const std::int32_t reason_;
    const std::string description_;
};

class GlobalRequestReply : public common::SshMessage {
public:
    GlobalRequestReply(bool success, std::string name, std::vector<std::uint8_t> response)
        : success_(success), name_(std::move(name)), response_(std::move(response)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(static_cast<std::uint8_t>(success_ ? SshMessages::SSH_MSG_REQUEST_SUCCESS
                                                      : SshMessages::SSH_MSG_REQUEST_FAILURE));
        if (success_) buffer.put(std::span<const std::uint8_t>(response_));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled())
            Log::debug(success_ ? "Sent SSH_MSG_GLOBAL_REQUEST_SUCCESS request={}" : "Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request={}",
                       name_);
    }

private:
    const bool success_;
    const std::string name_;
    const std::vector<std::uint8_t> response_;
};

}  // namespace

int ConnectionProtocol::channelDataQueue() {
    static const int id = common::ExecutorOperationQueues::generateUniqueQueue("ConnectionProtocol.channelDataIn");
    return id;
}

ConnectionProtocol::ConnectionProtocol(std::shared_ptr<TransportProtocol> transport, std::string username)
    : common::ExecutorOperationSupport("connection-protocol"),
      transport_(std::move(transport)),
      username_(std::move(username)),
      connection_(transport_->getConnectionRecord()),
      channelLimit_(transport_->getSshContext().getChannelLimit()) {
    channelDataQueue();
    if (Log::isDebugEnabled()) Log::debug("Initialized MaxChannels={}", channelLimit_);
}

ConnectionProtocol::~ConnectionProtocol() = default;

common::Context& ConnectionProtocol::getContext() { return transport_->getSshContext(); }

std::string ConnectionProtocol::getIdleLog() { return "0 channels currently open"; }

int ConnectionProtocol::getIdleTimeoutSeconds() { return transport_->getSshContext().getKeepAliveInterval(); }

bool ConnectionProtocol::idle() { return false; }

bool ConnectionProtocol::isConnected() const { return transport_->isConnected(); }

void ConnectionProtocol::sendMessage(std::shared_ptr<common::SshMessage> message) {
    transport_->postMessage(std::move(message));
}

std::string ConnectionProtocol::getSessionIdentifier() const { return transport_->getUUID(); }

void ConnectionProtocol::stop() {
    if (Log::isDebugEnabled()) Log::debug("Cleaning up connection protocol references");
}

bool ConnectionProtocol::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return false;
    const int id = static_cast<std::int8_t>(payload[0]);
    switch (id) {
        case SshMessages::SSH_MSG_GLOBAL_REQUEST: processGlobalRequest(payload); return true;
        case SshMessages::SSH_MSG_REQUEST_SUCCESS: processGlobalRequestReply(true); return true;
        case SshMessages::SSH_MSG_REQUEST_FAILURE: processGlobalRequestReply(false); return true;
        case SshMessages::SSH_MSG_CHANNEL_OPEN: processChannelOpen(payload); return true;
        default:
            if (id >= SshMessages::SSH_MSG_CHANNEL_OPEN_CONFIRMATION && id <= SshMessages::SSH_MSG_CHANNEL_FAILURE) {
                processChannelMessage(id, payload);
                return true;
            }
            return false;
    }
}

void ConnectionProtocol::processGlobalRequest(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::string name = reader.readString();
    // A request that ends after its name wants a reply.
    const int flag = reader.read();
    const bool wantReply = flag != 0;
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_GLOBAL_REQUEST request=" + name + " wantReply=" + (wantReply ? "true" : "false"));
    // No forwarding is ever requested by this client: every request but our own ping is refused.
    const bool success = name == PING_REQUEST;
    if (!wantReply) return;
    if (success)
        sendGlobalRequestSuccess(name, {});
    else
        sendGlobalRequestFailure(name);
}

void ConnectionProtocol::processGlobalRequestReply(bool success) {
    if (Log::isDebugEnabled())
        Log::warn(success ? "Received SSH_MSG_GLOBAL_REQUEST_SUCCESS but there was no request object waiting. Did the request timeout?"
                          : "Received SSH_MSG_GLOBAL_REQUEST_FAILURE but there was no request object waiting. Did the request timeout?");
}

void ConnectionProtocol::sendGlobalRequestSuccess(const std::string& name, std::span<const std::uint8_t> response) {
    sendMessage(std::make_shared<GlobalRequestReply>(true, name, std::vector<std::uint8_t>(response.begin(), response.end())));
}

void ConnectionProtocol::sendGlobalRequestFailure(const std::string& name) {
    sendMessage(std::make_shared<GlobalRequestReply>(false, name, std::vector<std::uint8_t>()));
}

void ConnectionProtocol::sendOpenFailure(std::int32_t recipient, std::int32_t reason, const std::string& description) {
    sendMessage(std::make_shared<ChannelFailureMessage>(recipient, reason, description));
}

void ConnectionProtocol::processChannelOpen(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::string type = reader.readString();
    const auto sender = static_cast<std::int32_t>(reader.readInt());
    const auto window = reader.readInt();
    const auto packetSize = static_cast<std::int32_t>(reader.readInt());
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_OPEN channeltype=" + type + " remote=" + std::to_string(sender) +
                   " remotepacket=" + std::to_string(packetSize) + " window=" + std::to_string(window));
    if (packetSize < 4096) {
        sendOpenFailure(sender, common::ChannelOpenException::ADMINISTRATIVELY_PROHIBITED,
                        "Maximum remote packet size must be >= 4096 bytes");
        return;
    }
    try {
        auto channel = createChannel(type, connection_.lock());
        // No channel opened by the peer is kept by this client; the factory refuses them all.
        if (channel)
            sendOpenFailure(sender, common::ChannelOpenException::ADMINISTRATIVELY_PROHIBITED,
                            "Channel " + type + " is not available");
    } catch (const common::UnsupportedChannelException&) {
        sendOpenFailure(sender, common::ChannelOpenException::UNKNOWN_CHANNEL_TYPE, "Unknown channel type " + type);
    } catch (const common::ChannelOpenException& e) {
        sendOpenFailure(sender, e.getReason(), e.getMessage().value_or("<null>"));
    }
}

void ConnectionProtocol::processChannelMessage(int messageId, std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const auto recipient = static_cast<std::int32_t>(reader.readInt());
    const char* text = "Channel response received with invalid channel id {}";
    switch (messageId) {
        case SshMessages::SSH_MSG_CHANNEL_OPEN_CONFIRMATION: text = "Channel confirmation received with invalid channel id {}"; break;
        case SshMessages::SSH_MSG_CHANNEL_OPEN_FAILURE: text = "Channel open failure received with invalid channel id {}"; break;
        case SshMessages::SSH_MSG_CHANNEL_WINDOW_ADJUST: text = "Channel window adjust received with invalid channel id {}"; break;
        case SshMessages::SSH_MSG_CHANNEL_DATA:
        case SshMessages::SSH_MSG_CHANNEL_EXTENDED_DATA: text = "Channel data received with invalid channel id {}"; break;
        case SshMessages::SSH_MSG_CHANNEL_EOF: text = "Channel EOF received with invalid channel id {}"; break;
        case SshMessages::SSH_MSG_CHANNEL_CLOSE: text = "Channel close received with invalid channel id {}"; break;
        case SshMessages::SSH_MSG_CHANNEL_REQUEST: text = "Channel request received with invalid channel id {}"; break;
        default: break;
    }
    Log::error(text, recipient);
}

}  // namespace quorlin::ssh
