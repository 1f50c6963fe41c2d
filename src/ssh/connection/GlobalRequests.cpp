// Global requests of the connection protocol (RFC 4254 section 4): the peer's requests are
// answered by name, and this side sends its own one at a time, waiting for the single reply.
#include "common/logger/Log.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Text.h"
#include "ssh/SshMessages.h"
#include "ssh/connection/Connection.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/transport/Payload.h"

namespace quorlin::ssh {

using common::Log;

namespace {
const char* boolText(bool b) { return b ? "true" : "false"; }
}  // namespace

// Keeps the request's name and data, not the request: a message still queued when the connection
// ends must not keep the connection (which the request refers to) alive.
class ConnectionProtocol::GlobalRequestMessage : public common::SshMessage {
public:
    GlobalRequestMessage(const common::GlobalRequest& request, bool wantReply)
        : name_(request.getName()), data_(request.getData()), wantReply_(wantReply) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_GLOBAL_REQUEST));
        payload::putString(b, name_);
        payload::putBoolean(b, wantReply_);
        if (data_) b.put(std::span<const std::uint8_t>(*data_));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled())
            Log::debug("Sent SSH_MSG_GLOBAL_REQUEST request=" + name_ + " wantReply=" + boolText(wantReply_));
    }

private:
    const std::string name_;
    const std::optional<std::vector<std::uint8_t>> data_;
    const bool wantReply_;
};

// The replies to the peer's requests keep of its request no more than their log line shows: the
// name escaped and cut, and only while DEBUG is on. A peer that floods requests with long names
// and never reads makes each queued reply cost a few bytes, not its name.
namespace {
std::string nameForLog(const std::string& name) {
    return Log::isDebugEnabled() ? common::text::peerText(name) : std::string();
}
}  // namespace

class ConnectionProtocol::GlobalRequestSuccess : public common::SshMessage {
public:
    GlobalRequestSuccess(const std::string& name, std::vector<std::uint8_t> response)
        : name_(nameForLog(name)), response_(std::move(response)) {}
    std::size_t heldBytes() const override { return name_.size() + response_.size(); }
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_REQUEST_SUCCESS));
        b.put(std::span<const std::uint8_t>(response_));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_GLOBAL_REQUEST_SUCCESS request=" + name_);
    }

private:
    const std::string name_;
    const std::vector<std::uint8_t> response_;
};

class ConnectionProtocol::GlobalRequestFailure : public common::SshMessage {
public:
    explicit GlobalRequestFailure(const std::string& name) : name_(nameForLog(name)) {}
    std::size_t heldBytes() const override { return name_.size(); }
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_REQUEST_FAILURE));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request={}", name_);
    }

private:
    const std::string name_;
};

void ConnectionProtocol::sendGlobalRequestAndWait(const std::shared_ptr<common::GlobalRequest>& request,
                                                  std::int64_t timeoutMs) {
    std::lock_guard<std::mutex> one(globalRequestLock_);
    {
        std::lock_guard<std::mutex> g(outstandingLock_);
        if (outstandingRequest_)
            Log::warn("Request to send {} will override an existing request {}!", request->getName(),
                      outstandingRequest_->getName());
        outstandingRequest_ = request;
    }
    struct Clear {
        ConnectionProtocol& p;
        ~Clear() {
            std::lock_guard<std::mutex> g(p.outstandingLock_);
            p.outstandingRequest_.reset();
        }
    } clear{*this};
    if (Log::isDebugEnabled()) Log::debug("Sending SSH_MSG_GLOBAL_REQUEST request={} wantReply=true", request->getName());
    sendMessage(std::make_shared<GlobalRequestMessage>(*request, true));
    request->waitFor(timeoutMs);
}

void ConnectionProtocol::processGlobalRequestSuccess(std::span<const std::uint8_t> payload) {
    std::shared_ptr<common::GlobalRequest> request;
    {
        std::lock_guard<std::mutex> g(outstandingLock_);
        request = outstandingRequest_;
    }
    if (!request) {
        if (Log::isDebugEnabled())
            Log::warn("Received SSH_MSG_GLOBAL_REQUEST_SUCCESS but there was no request object waiting. Did the request timeout?");
        return;
    }
    if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_GLOBAL_REQUEST_SUCCESS for " + request->getName());
    const auto data = payload.subspan(1);
    request->setData(std::vector<std::uint8_t>(data.begin(), data.end()));
    request->done(true);
}

void ConnectionProtocol::processGlobalRequestFailure() {
    std::shared_ptr<common::GlobalRequest> request;
    {
        std::lock_guard<std::mutex> g(outstandingLock_);
        request.swap(outstandingRequest_);
    }
    if (!request) {
        if (Log::isDebugEnabled())
            Log::warn("Received SSH_MSG_GLOBAL_REQUEST_FAILURE but there was no request object waiting. Did the request timeout?");
        return;
    }
    if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_GLOBAL_REQUEST_FAILURE for " + request->getName());
    request->done(false);
}

void ConnectionProtocol::processGlobalRequest(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::string name = reader.readString();
    // A request that ends after its name wants a reply.
    const bool wantReply = reader.read() != 0;
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_GLOBAL_REQUEST request={} wantReply={}", common::text::peerText(name),
                   boolText(wantReply));
    auto handler = getContextGlobalRequestHandler(name);
    if (!handler) {
        std::lock_guard<std::mutex> g(handlersLock_);
        auto it = globalRequestHandlers_.find(name);
        if (it != globalRequestHandlers_.end()) handler = it->second;
    }
    bool success;
    std::vector<std::uint8_t> response;
    if (handler) {
        auto connection = connection_.lock();
        success = connection && handler->processGlobalRequest(name, reader.remaining(), *connection, response);
    } else {
        // No forwarding is ever requested here: "tcpip-forward", "streamlocal-forward@openssh.com",
        // their cancels and every other name but the ping are refused.
        success = name == PING_REQUEST;
    }
    if (!wantReply) return;
    if (success)
        sendGlobalRequestSuccess(name, response);
    else
        sendGlobalRequestFailure(name);
}

void ConnectionProtocol::sendGlobalRequestSuccess(const std::string& name, std::span<const std::uint8_t> response) {
    sendMessage(std::make_shared<GlobalRequestSuccess>(name, std::vector<std::uint8_t>(response.begin(), response.end())));
}

void ConnectionProtocol::sendGlobalRequestFailure(const std::string& name) {
    sendMessage(std::make_shared<GlobalRequestFailure>(name));
}

void ConnectionProtocol::addGlobalRequestHandler(const std::string& name, std::shared_ptr<GlobalRequestHandler> handler) {
    std::lock_guard<std::mutex> g(handlersLock_);
    globalRequestHandlers_[name] = std::move(handler);
}

}  // namespace quorlin::ssh
