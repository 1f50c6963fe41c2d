// The two outgoing queues: the normal one and the key-exchange one, which alone is written while a
// re-key runs. Posting, the engine's question whether to write, and the writer that takes one
// message per call, frames it and counts it toward the re-key limits.
#include <cstdio>
#include <typeinfo>

#include "common/logger/Log.h"
#include "common/ssh/IdleStateManager.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteBuffer.h"
#include "common/util/DateTime.h"
#include "nio/SocketConnection.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/TransportMessages.h"

namespace quorlin::ssh {

using common::Log;

namespace {
bool isDisconnect(const common::SshMessage& m) { return typeid(m) == typeid(TransportProtocol::DisconnectMessage); }
bool isIdentification(const common::SshMessage& m) {
    return typeid(m) == typeid(TransportProtocol::IdentificationMessage);
}
constexpr std::uint64_t kSequenceModulus = std::uint64_t{1} << 32;
}  // namespace

void TransportProtocol::postMessage(std::shared_ptr<common::SshMessage> message) {
    if (!message) throw common::NullPointerException(std::string("A message to post is missing"));
    if (message != keepAliveMessage_ && !isDisconnect(*message)) resetIdleState();
    postMessage(std::move(message), false);
}

void TransportProtocol::postMessage(std::shared_ptr<common::SshMessage> message, bool kexMessage) {
    if (!message) throw common::NullPointerException(std::string("A message to post is missing"));
    if (Log::isTraceEnabled()) Log::debug("Posting message {} to queue", typeid(*message).name());
    auto socket = socketConnection();
    bool askForWrite = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sendLock_);
        bool toKexQueue = kexMessage && firstKexComplete_.load();
        // A disconnect does not wait behind a re-key that may never end.
        if (!toKexQueue && rekeyRunning() && isDisconnect(*message)) toKexQueue = true;
        const std::size_t cost = QUEUED_MESSAGE_COST + message->heldBytes();
        const bool forPeer = PeerReplies::postingFor(*this);
        if (toKexQueue) {
            kexBytes_ += cost;
            kexQueue_.push_back({std::move(message), cost, forPeer});
        } else {
            outgoingBytes_ += cost;
            if (forPeer) outgoingPeerBytes_ += cost;
            outgoingQueue_.push_back({std::move(message), cost, forPeer});
        }
        // Under the lock the writer takes messages with: a writer that has just cleared the flag
        // has taken this message, or clears the flag only after this post has asked for a write.
        askForWrite = socket && !writeRequested_.exchange(true);
    }
    if (askForWrite) socket->flagWrite();
}

bool TransportProtocol::rekeyRunning() const {
    return transportState_.load() == KEY_EXCHANGE && firstKexComplete_.load();
}

std::size_t TransportProtocol::getQueuedBytes() const {
    const std::size_t waiting = serviceBytes_.load() + kexBytes_.load();
    return waiting + (rekeyRunning() ? outgoingPeerBytes_.load() : outgoingBytes_.load());
}

bool TransportProtocol::wantsToRead() {
    // Nothing is decoded once a disconnect has begun: reading on would only fill the buffer, and a
    // full buffer that stays readable makes the selector report the socket again and again.
    if (disconnectStarted_.load()) return false;
    return getQueuedBytes() <= MAX_QUEUED_BYTES;
}

void TransportProtocol::countTaken(const QueuedMessage& taken, bool fromKexQueue) {
    if (fromKexQueue) {
        kexBytes_ -= taken.cost;
        return;
    }
    outgoingBytes_ -= taken.cost;
    if (taken.forPeer) outgoingPeerBytes_ -= taken.cost;
}

bool TransportProtocol::wantsToWrite() {
    std::lock_guard<std::recursive_mutex> lock(sendLock_);
    if (rekeyRunning()) return !kexQueue_.empty();
    return !outgoingQueue_.empty() || !kexQueue_.empty();
}

void TransportProtocol::resetIdleState() {
    if (Log::isTraceEnabled()) Log::trace("Resetting idle state");
    lastActivity_ = common::datetime::currentTimeMillis();
    if (context_->getIdleConnectionTimeoutSeconds() > 0) {
        if (auto socket = socketConnection())
            if (auto* idle = socket->getIdleStates()) idle->reset(this);
    }
}

std::shared_ptr<common::SshMessage> TransportProtocol::takeNextMessage() {
    std::deque<QueuedMessage>* queue = nullptr;
    if (rekeyRunning()) {
        if (!kexQueue_.empty()) queue = &kexQueue_;
    } else if (!outgoingQueue_.empty()) {
        queue = &outgoingQueue_;
    } else if (!kexQueue_.empty()) {
        queue = &kexQueue_;
    }
    if (!queue) return nullptr;
    QueuedMessage taken = std::move(queue->front());
    queue->pop_front();
    countTaken(taken, queue == &kexQueue_);
    return std::move(taken.message);
}

void TransportProtocol::encodePacket(common::ByteBuffer& buffer) {
    const std::uint64_t sequence = outgoingSequence_.load();
    encoder_.encode(buffer, static_cast<std::uint32_t>(sequence));
    outgoingBytesSinceKex_ += buffer.position();
    ++outgoingPacketsSinceKex_;
    outgoingSequence_ = (sequence + 1) % kSequenceModulus;
}

void TransportProtocol::checkOutgoingRekey() {
    if (outgoingBytesSinceKex_ >= static_cast<std::uint64_t>(context_->getKeyExchangeTransferLimit()) ||
        outgoingPacketsSinceKex_ >= static_cast<std::uint64_t>(context_->getKeyExchangePacketLimit()))
        sendKeyExchangeInit();
}

std::shared_ptr<nio::SocketWriteCallback> TransportProtocol::onSocketWrite(common::ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::debug("Processing APPLICATION WRITE event");
    bool closeInstead = false;
    std::shared_ptr<common::SshMessage> message;
    std::shared_ptr<WriteCallback> callback;
    std::uint64_t sequence = 0;
    try {
        {
            std::lock_guard<std::recursive_mutex> lock(sendLock_);
            // With the next message taken, under the posts' lock: a later post asks for a write
            // event again (cleared outside it, a post between the clearing and the taking left
            // the flag set with nothing queued, and the next message waited for a read event).
            writeRequested_ = false;
            sequence = outgoingSequence_.load();
            message = takeNextMessage();
            if (message) {
                if (isIdentification(*message)) {
                    // The one message written raw, before any packet.
                    message->writeMessageIntoBuffer(buffer);
                } else if (transportState_.load() == IDENTIFICATION && isDisconnect(*message)) {
                    // No packet may go out before the identification exchange has ended.
                    closeInstead = true;
                } else {
                    buffer.position(PacketEncoder::PAYLOAD_OFFSET);
                    if (message->writeMessageIntoBuffer(buffer) && buffer.position() > PacketEncoder::PAYLOAD_OFFSET) {
                        encodePacket(buffer);
                    } else {
                        buffer.clear();
                        message.reset();
                    }
                }
            }
            if (!closeInstead && transportState_.load() != IDENTIFICATION) checkOutgoingRekey();
            if (message && !closeInstead) callback.swap(spareWriteCallback_);
        }
        if (closeInstead) {
            if (Log::isDebugEnabled())
                Log::debug("Closing the connection instead of sending SSH_MSG_DISCONNECT before identification ended");
            if (auto socket = socketConnection()) socket->closeConnection(true);
            return nullptr;
        }
        if (!message) return nullptr;
        if (!callback) callback = std::make_shared<WriteCallback>(*this);
        callback->setMessage(std::move(message), sequence);
        return callback;
    } catch (...) {
        auto e = std::current_exception();
        common::printErrorChain(e);
        if (Log::isInfoEnabled()) Log::info("Write error from {} {}", remoteHost_, common::errorMessage(e).value_or("null"));
        if (Log::isDebugEnabled()) Log::debug("Connection closed on socket write", e);
        buffer.clear();
        if (auto socket = socketConnection()) socket->closeConnection(true);
        return nullptr;
    }
}

void TransportProtocol::WriteCallback::completedWrite() {
    auto message = std::move(message_);
    message_.reset();
    if (!message) return;
    struct GiveBack {
        WriteCallback& callback;
        ~GiveBack() {
            std::lock_guard<std::recursive_mutex> lock(callback.transport_.sendLock_);
            callback.transport_.spareWriteCallback_ = callback.shared_from_this();
        }
    } giveBack{*this};
    try {
        message->messageSent(static_cast<std::int64_t>(sequenceNo_));
    } catch (...) {
        // Nothing may escape into the socket engine, which would leave the connection unserved.
        Log::error("Failed during messageSent", std::current_exception());
        common::swallowErrors("TransportProtocol.completedWrite", [&] {
            transport_.disconnect(DisconnectReasons::PROTOCOL_ERROR, std::string("Internal error"));
        });
    }
}

}  // namespace quorlin::ssh
