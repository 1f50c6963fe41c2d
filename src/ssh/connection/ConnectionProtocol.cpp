/*
 * Turns the payloads the transport hands over into calls on channels, and posts the replies back
 * through sendMessage(). Both processMessage() overloads lead to dispatch(), which picks a handler
 * by message number; the handler reads the header, finds the channel in channels_ and acts on it.
 * Data, EOF and close pass through queueChannelTask(), while opens, window adjusts, requests and
 * their replies are handled on the calling thread. channelsLock_ guards the table together with
 * the pool of free numbers, and a channel's own lock guards the step from unanswered to confirmed
 * or failed. idle() keeps a quiet connection probed, and stop() closes what is left.
 */
#include "ssh/connection/ConnectionProtocol.h"

#include "common/config/VerovadiConfiguration.h"
#include "common/logger/Log.h"
#include "common/ssh/ChannelOpenException.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Text.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/connection/ChannelNG.h"
#include "ssh/connection/Connection.h"
#include "ssh/connection/ConnectionTaskWrapper.h"
#include "ssh/transport/Payload.h"

namespace quorlin::ssh {

using common::Log;
using common::UnsignedInteger32;

// ---------------------------------------------------------------------------------------------
// Messages

class ConnectionProtocol::ChannelFailureMessage : public common::SshMessage {
public:
    // The description may quote the peer's channel type: it goes out escaped and cut, so that a
    // refusal keeps and sends a readable line, not the peer's bytes.
    ChannelFailureMessage(std::int32_t recipient, std::int32_t reason, const std::string& description)
        : recipient_(recipient), reason_(reason), description_(common::text::peerText(description)) {}
    // Counts the description alone, the one part of this message whose size varies.
    std::size_t heldBytes() const override { return description_.size(); }
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_CHANNEL_OPEN_FAILURE));
        payload::putUint32(buffer, static_cast<std::uint32_t>(recipient_));
        payload::putUint32(buffer, static_cast<std::uint32_t>(reason_));
        payload::putString(buffer, description_);
        // RFC 4254 ends this message with a language tag, so the string has to be written even
        // though no language is named.
        payload::putString(buffer, std::string_view());
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled())
            Log::debug("Sent SSH_MSG_CHANNEL_OPEN_FAILURE {} {} remote={}", description_, reason_, recipient_);
    }

private:
    // The peer's number for the channel, taken from its open. A refused open may have no number on
    // this side, so the message holds plain values and no channel.
    const std::int32_t recipient_;
    const std::int32_t reason_;
    const std::string description_;
};

namespace {

// SSH_MSG_CHANNEL_OPEN of a channel this side opens.
class ChannelOpenMessage : public common::SshMessage {
public:
    // The message shares ownership of the channel and reads type, number, window and packet size
    // from it when it is written, not when it is built. The request data is moved in, since the
    // caller does not need it afterwards.
    ChannelOpenMessage(std::shared_ptr<ChannelNG> channel, std::vector<std::uint8_t> requestData)
        : channel_(std::move(channel)), requestData_(std::move(requestData)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_CHANNEL_OPEN));
        payload::putString(b, channel_->getChannelType());
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getLocalId()));
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getLocalWindow().getWindowSpace().longValue()));
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getMaximumPacketSize()));
        // Appended without a length in front: these are the fields specific to the channel type,
        // which the caller has already encoded, and they run to the end of the message.
        b.put(std::span<const std::uint8_t>(requestData_));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) channel_->logMessage("SSH_MSG_CHANNEL_OPEN " + channel_->getChannelType());
    }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const std::vector<std::uint8_t> requestData_;
};

// SSH_MSG_CHANNEL_OPEN_CONFIRMATION of a channel the peer opened and this side accepted.
class ChannelOpenConfirmationMessage : public common::SshMessage {
public:
    explicit ChannelOpenConfirmationMessage(std::shared_ptr<ChannelNG> channel) : channel_(std::move(channel)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_CHANNEL_OPEN_CONFIRMATION));
        // The peer's number comes first because a channel message is addressed by its receiver's
        // number. The local number follows so that the peer can address this side from now on.
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getRemoteId()));
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getLocalId()));
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getLocalWindow().getWindowSpace().longValue()));
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getMaximumPacketSize()));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) channel_->logMessage("SSH_MSG_CHANNEL_OPEN_CONFIRMATION");
    }

private:
    const std::shared_ptr<ChannelNG> channel_;
};

// Channel numbers are unsigned on the wire and held signed here. The conversion keeps the bits: a
// peer's number 0xFFFFFFFF is held as -1, and the cast back to uint32 on writing gives 0xFFFFFFFF
// again.
std::int32_t readInt32(common::ByteArrayReader& reader) { return static_cast<std::int32_t>(reader.readInt()); }

// The bytes after the header fields, as a view (empty when nothing follows).
std::span<const std::uint8_t> rest(const common::ByteArrayReader& reader) { return reader.remaining(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The service

int ConnectionProtocol::channelDataQueue() {
    // A function-local static: the number is generated once, under the language's thread-safe
    // initialisation, and shared by all protocol objects of the process.
    static const int id = common::ExecutorOperationQueues::generateUniqueQueue("ConnectionProtocol.channelDataIn");
    return id;
}

// Members are initialised in the order the header declares them. transport_ has to stay ahead of
// connection_ and channelLimit_, which read it after the parameter has been moved from, and
// channelLimit_ ahead of freeIds_, which is built from it.
ConnectionProtocol::ConnectionProtocol(std::shared_ptr<TransportProtocol> transport, std::string username)
    : common::ExecutorOperationSupport("connection-protocol"),
      transport_(std::move(transport)),
      username_(std::move(username)),
      connection_(transport_->getConnectionRecord()),
      channelLimit_(transport_->getSshContext().getChannelLimit()),
      freeIds_(channelLimit_) {
    // Called for its side effect: the queue number exists at the latest when the first protocol is
    // constructed, not when the first channel data arrives.
    channelDataQueue();
    if (Log::isDebugEnabled()) Log::debug("Initialized MaxChannels=" + std::to_string(channelLimit_));
}

ConnectionProtocol::~ConnectionProtocol() = default;

common::Context& ConnectionProtocol::getContext() { return transport_->getSshContext(); }

std::string ConnectionProtocol::getIdleLog() { return std::to_string(getChannelCount()) + " channels currently open"; }

// The keep-alive interval, not the idle connection time-out; idle() tests that one separately to
// decide whether to ping.
int ConnectionProtocol::getIdleTimeoutSeconds() { return transport_->getSshContext().getKeepAliveInterval(); }

bool ConnectionProtocol::isConnected() const { return transport_->isConnected(); }

void ConnectionProtocol::sendMessage(std::shared_ptr<common::SshMessage> message) {
    transport_->postMessage(std::move(message));
}

std::string ConnectionProtocol::getSessionIdentifier() const { return transport_->getUUID(); }

// --- channel table

std::int32_t ConnectionProtocol::allocateChannel(const std::shared_ptr<ChannelNG>& channel) {
    // Taking a number and entering the channel happen under one lock, as do removing and giving
    // back in freeChannel(). No other thread can see a number that is taken but has no channel.
    std::lock_guard<std::mutex> g(channelsLock_);
    const std::int32_t id = freeIds_.take();
    // The table is left untouched, so a caller that gets -1 has nothing to free.
    if (id < 0) return -1;
    channels_[id] = channel;
    return id;
}

void ConnectionProtocol::freeChannel(ChannelNG& channel) {
    const std::int32_t id = channel.getLocalId();
    if (Log::isDebugEnabled()) Log::debug("Freeing channel=" + std::to_string(id));
    // Declared outside the locked block so that the table's reference is dropped after
    // channelsLock_ is released. If it is the last one, the channel's destructor runs without the
    // lock.
    std::shared_ptr<ChannelNG> removed;
    {
        std::lock_guard<std::mutex> g(channelsLock_);
        auto it = channels_.find(id);
        // Only the channel's own entry: a number given out again belongs to another channel.
        if (it == channels_.end() || it->second.get() != &channel) return;
        removed = std::move(it->second);
        channels_.erase(it);
        freeIds_.giveBack(id);
    }
}

std::shared_ptr<ChannelNG> ConnectionProtocol::getChannel(std::int32_t id) const {
    // The caller gets a share of the ownership, so the channel stays valid after the lock is
    // released even if another thread frees its entry meanwhile.
    std::lock_guard<std::mutex> g(channelsLock_);
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
}

std::size_t ConnectionProtocol::getChannelCount() const {
    // Counts table entries, so channels whose open the peer has not answered yet are included.
    std::lock_guard<std::mutex> g(channelsLock_);
    return channels_.size();
}

void ConnectionProtocol::release(ChannelNG& channel) {
    // The table's reference goes here, and the channel is still used on the next line. Callers
    // must therefore hold a shared_ptr of their own, as the open handlers do.
    freeChannel(channel);
    channel.free();
}

void ConnectionProtocol::openChannel(const std::shared_ptr<ChannelNG>& channel, std::vector<std::uint8_t> requestData) {
    // Set before the channel enters the table, because from then on other threads can reach it,
    // stop() for one. shared_from_this() requires that this object is itself owned by a
    // shared_ptr.
    channel->setConnectionProtocol(shared_from_this());
    const std::int32_t id = allocateChannel(channel);
    if (id < 0) {
        {
            // Nothing has been sent and no number was taken, so the channel is failed under its
            // lock, as for a refusal by the peer, and needs no release().
            std::lock_guard<std::recursive_mutex> g(channel->lock());
            channel->fail();
        }
        throw common::ChannelOpenException(std::string("Maximum number of open channels exceeded"),
                                           common::ChannelOpenException::RESOURCE_SHORTAGE);
    }
    // Has to come before the message is posted, since ChannelOpenMessage reads the number from the
    // channel. The peer will put this number in its answer.
    channel->assignLocalId(id);
    sendMessage(std::make_shared<ChannelOpenMessage>(channel, std::move(requestData)));
}

// --- dispatch

bool ConnectionProtocol::processMessage(std::span<const std::uint8_t> payload) { return dispatch(payload, nullptr); }

// Passes the owner along so that processChannelData() can keep a view into these bytes. The
// overload with a bare span passes none, and channel data is then copied.
bool ConnectionProtocol::processMessage(const std::shared_ptr<const std::vector<std::uint8_t>>& payload) {
    return dispatch(std::span<const std::uint8_t>(*payload), payload);
}

bool ConnectionProtocol::dispatch(std::span<const std::uint8_t> payload,
                                  const std::shared_ptr<const std::vector<std::uint8_t>>& owner) {
    if (payload.empty()) return false;
    // The byte is read as signed. Channel data, 94, stays 94, while a byte of 200 becomes -56 and
    // matches no case, since the connection service's numbers lie between 80 and 100.
    const int id = static_cast<std::int8_t>(payload[0]);
    switch (id) {
        case SshMessages::SSH_MSG_GLOBAL_REQUEST: processGlobalRequest(payload); break;
        case SshMessages::SSH_MSG_REQUEST_SUCCESS: processGlobalRequestSuccess(payload); break;
        case SshMessages::SSH_MSG_REQUEST_FAILURE: processGlobalRequestFailure(); break;
        case SshMessages::SSH_MSG_CHANNEL_OPEN: processChannelOpen(payload); break;
        case SshMessages::SSH_MSG_CHANNEL_OPEN_CONFIRMATION: processChannelOpenConfirmation(payload); break;
        case SshMessages::SSH_MSG_CHANNEL_OPEN_FAILURE: processChannelOpenFailure(payload); break;
        case SshMessages::SSH_MSG_CHANNEL_WINDOW_ADJUST: processChannelWindowAdjust(payload); break;
        case SshMessages::SSH_MSG_CHANNEL_DATA:
        case SshMessages::SSH_MSG_CHANNEL_EXTENDED_DATA: processChannelData(id, payload, owner); break;
        case SshMessages::SSH_MSG_CHANNEL_EOF: processChannelEnd(payload, false); break;
        case SshMessages::SSH_MSG_CHANNEL_CLOSE: processChannelEnd(payload, true); break;
        case SshMessages::SSH_MSG_CHANNEL_REQUEST: processChannelRequest(payload); break;
        case SshMessages::SSH_MSG_CHANNEL_SUCCESS: processChannelRequestResponse(true, payload); break;
        case SshMessages::SSH_MSG_CHANNEL_FAILURE: processChannelRequestResponse(false, payload); break;
        // False tells the caller that the message was not handled here. Messages naming an unknown
        // channel still return true: they are logged and dropped by their handler.
        default: return false;
    }
    return true;
}

void ConnectionProtocol::queueChannelTask(const ChannelNG& channel, std::function<void()> task) {
    if (channel.receivesOnMessagePath()) {
        // It never waits (a cache put cannot: the window keeps the cache from filling up), so it
        // runs here, in order with everything else of the connection, without a thread hand-over.
        try {
            // Exceptions end here with a log entry, so on this path a failing task does not reach
            // the caller of processMessage().
            task();
        } catch (...) {
            Log::error("Connection task failed with an error", std::current_exception());
        }
        return;
    }
    // The record is held weakly, so this protocol does not keep it alive. Once it is gone there is
    // no connection to run the task for, and the task is discarded.
    auto connection = connection_.lock();
    if (!connection) {
        if (Log::isDebugEnabled()) Log::debug("No connection record; channel work is dropped");
        return;
    }
    addTask(channelDataQueue(), std::make_shared<ConnectionTaskWrapper>(connection, std::move(task)));
}

void ConnectionProtocol::sendOpenFailure(std::int32_t recipient, std::int32_t reason, const std::string& description) {
    sendMessage(std::make_shared<ChannelFailureMessage>(recipient, reason, description));
}

// --- opens

void ConnectionProtocol::processChannelOpen(std::span<const std::uint8_t> payload) {
    // The steps build on each other: header, packet size, channel object, number, open(), the
    // channel's own openChannel(), confirmation. A refusal before the number is taken has only the
    // failure message to send; from there on the channel must also be released.
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::string type = reader.readString();
    const std::int32_t sender = readInt32(reader);
    const UnsignedInteger32 window = reader.readUINT32();
    const std::int32_t packetSize = readInt32(reader);
    const auto requestData = rest(reader);
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_OPEN channeltype={} remote={} remotepacket={} window={}",
                   common::text::escapeControls(type), sender, packetSize, window.toString());
    // Checked before a channel is created, so nothing has to be undone. The bound is stricter than
    // for opens from this side: a peer offering 1024 bytes is refused here, while a confirmation
    // with 1024 is accepted, its minimum being 256.
    if (packetSize < 4096) {
        sendOpenFailure(sender, common::ChannelOpenException::ADMINISTRATIVELY_PROHIBITED,
                        "Maximum remote packet size must be >= 4096 bytes");
        return;
    }
    std::shared_ptr<ChannelNG> channel;
    try {
        // The connection passed on is null when the record no longer exists. Exceptions other than
        // the two caught below leave through processMessage().
        channel = createChannel(type, connection_.lock());
    } catch (const common::UnsupportedChannelException&) {
        sendOpenFailure(sender, common::ChannelOpenException::UNKNOWN_CHANNEL_TYPE, "Unknown channel type " + type);
        return;
    } catch (const common::ChannelOpenException& e) {
        // The exception's own reason code and text go to the peer; an exception without a text is
        // reported as "<null>".
        sendOpenFailure(sender, e.getReason(), e.getMessage().value_or("<null>"));
        return;
    }
    // A null result counts as an unknown type, so an implementation of createChannel() may return
    // null or throw UnsupportedChannelException with the same effect on the peer.
    if (!channel) {
        sendOpenFailure(sender, common::ChannelOpenException::UNKNOWN_CHANNEL_TYPE, "Unknown channel type " + type);
        return;
    }
    channel->setConnectionProtocol(shared_from_this());
    const std::int32_t id = allocateChannel(channel);
    // The channel was not entered in the table, so there is no release(); it goes away with its
    // last reference.
    if (id < 0) {
        sendOpenFailure(sender, common::ChannelOpenException::RESOURCE_SHORTAGE, "Maximum number of open channels exceeded");
        return;
    }
    // Both numbers, the peer's window and its packet size are in place before the channel's own
    // openChannel() sees the request data. The confirmation below needs the peer's number as well.
    channel->open(id, sender, window, packetSize);
    try {
        channel->openChannel(requestData);
    } catch (const common::ChannelOpenException& e) {
        // A refused channel keeps neither its number nor its buffers.
        release(*channel);
        sendOpenFailure(sender, e.getReason(), e.getMessage().value_or("<null>"));
        return;
    } catch (...) {
        // Any other error gives the number and buffers back too, then goes on to the caller; no
        // open failure is sent from here.
        release(*channel);
        throw;
    }
    // Posted before confirmOpen(), so that whatever the channel sends once it is open is posted
    // behind the confirmation. The peer learns this side's number from that message and could not
    // place anything earlier.
    sendMessage(std::make_shared<ChannelOpenConfirmationMessage>(channel));
    std::lock_guard<std::recursive_mutex> g(channel->lock());
    channel->confirmOpen();
}

std::shared_ptr<ChannelNG> ConnectionProtocol::knownChannel(std::int32_t recipient, std::string_view what) const {
    auto channel = getChannel(recipient);
    if (!channel) Log::error("{} received with invalid channel id {}", what, recipient);
    return channel;
}

std::shared_ptr<ChannelNG> ConnectionProtocol::recipientChannel(std::int32_t recipient, std::string_view what) const {
    // The two cases differ in weight: a number that is not in the table costs the peer a log line
    // and the message, while one whose open is unanswered raises a protocol error.
    auto channel = knownChannel(recipient, what);
    if (!channel) return nullptr;
    // Until the peer has confirmed an open it has no business with the channel.
    if (!channel->hasRemoteId())
        throw common::SshException(std::string(what) + " received for channel " + std::to_string(recipient) +
                                       ", whose open has not been confirmed",
                                   common::SshException::PROTOCOL_VIOLATION);
    return channel;
}

void ConnectionProtocol::processChannelOpenConfirmation(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::int32_t recipient = readInt32(reader);
    // Looked up with knownChannel(), because a channel waiting for this message has no remote
    // number yet and recipientChannel() would throw for it.
    auto channel = knownChannel(recipient, "Channel confirmation");
    if (!channel) return;
    const std::int32_t sender = readInt32(reader);
    const UnsignedInteger32 window = reader.readUINT32();
    // RFC 4254 sets no bound: any size is taken, 2^31 and more as the largest this side can count.
    const std::int64_t packetSize = std::min<std::int64_t>(reader.readUINT32().longValue(), INT32_MAX);
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_OPEN_CONFIRMATION channel=" + std::to_string(recipient) + " remote=" +
                   std::to_string(sender) + " remotepacket=" + std::to_string(packetSize) +
                   " remotewindow=" + window.toString());
    // Held from the check to the end, so a close or a second answer on another thread cannot slip
    // in between finding the open unanswered and completing it.
    std::lock_guard<std::recursive_mutex> g(channel->lock());
    // Only an open this side asked for and the peer has not answered yet.
    if (channel->hasRemoteId() || channel->getOpenFuture()->isDone()) {
        Log::error("Channel confirmation received for channel {}, which is not being opened", recipient);
        return;
    }
    // Done even for a channel that is closed again below, because the close has to carry the
    // peer's number, which is recorded here.
    channel->open(recipient, sender, window, static_cast<std::int32_t>(packetSize));
    // A size of 255 is closed and 256 is used. An announced 4294967295 was cut to 2147483647 above
    // and passes.
    if (packetSize < MINIMUM_REMOTE_PACKET_SIZE) {
        Log::error("Channel {} confirmed with a maximum packet size of {} bytes, too small to carry data; closing it",
                   recipient, packetSize);
        channel->closeUnwantedOpen();
        return;
    }
    // Closed while the peer had not answered: it is closed now that it can be addressed.
    if (channel->hasSentClose()) {
        channel->closeUnwantedOpen();
        return;
    }
    channel->confirmOpen();
}

void ConnectionProtocol::processChannelOpenFailure(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::int32_t recipient = readInt32(reader);
    auto channel = knownChannel(recipient, "Channel open failure");
    if (!channel) return;
    if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_CHANNEL_OPEN_FAILURE channel=" + std::to_string(recipient));
    // The channel's lock is taken first and channelsLock_ inside it, by release(). Keep that
    // order: locking a channel while holding channelsLock_ could deadlock against this method.
    std::lock_guard<std::recursive_mutex> g(channel->lock());
    if (channel->hasRemoteId() || channel->getOpenFuture()->isDone()) {
        Log::error("Channel open failure received for channel {}, which is not being opened", recipient);
        return;
    }
    // The number is free again before anyone learns of the refusal.
    release(*channel);
    channel->fail();
    // Closed while the peer had not answered: the close ends here, no CLOSE is owed.
    if (channel->hasSentClose()) channel->completeClose();
}

// --- messages for a channel

void ConnectionProtocol::processChannelWindowAdjust(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::int32_t recipient = readInt32(reader);
    const UnsignedInteger32 count = reader.readUINT32();
    auto channel = recipientChannel(recipient, "Channel window adjust");
    if (!channel) return;
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_WINDOW_ADJUST channel=" + std::to_string(recipient) +
                   " remote=" + std::to_string(channel->getRemoteId()) + " adjust=" + count.toString());
    // Applied at once rather than through queueChannelTask(): it concerns the sending direction,
    // which incoming data still waiting in the queue need not hold up.
    channel->adjustWindow(count);
}

void ConnectionProtocol::processChannelData(int messageId, std::span<const std::uint8_t> payload,
                                            const std::shared_ptr<const std::vector<std::uint8_t>>& owner) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::int32_t recipient = readInt32(reader);
    auto channel = recipientChannel(recipient, "Channel data");
    if (!channel) return;
    const bool extended = messageId == SshMessages::SSH_MSG_CHANNEL_EXTENDED_DATA;
    // Extended data has a type code between the recipient and the length. For plain data the 0 is
    // a filler that the task does not look at.
    const std::int32_t typeCode = extended ? readInt32(reader) : 0;
    const std::int64_t length = reader.readInt();
    // The data stays where it arrived; the task keeps the message's bytes alive.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes = owner;
    // Without an owner the caller's buffer may be gone by the time a queued task runs, so the
    // message is copied and payload is pointed at the copy.
    if (!bytes) {
        bytes = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
        payload = std::span<const std::uint8_t>(*bytes);
    }
    std::span<const std::uint8_t> data;
    std::exception_ptr malformed;
    try {
        // A fresh reader over payload, because the first one may still refer to the caller's
        // buffer and not to the copy. Its position is an offset valid in both: 9 for plain data (1
        // byte message number, 4 recipient, 4 length), 13 with the type code.
        common::ByteArrayReader view(payload.subspan(reader.getPosition()));
        data = view.readView(static_cast<std::size_t>(length));
    } catch (...) {
        // Not delivered: the task reports it in its turn.
        malformed = std::current_exception();
    }
    // Counted on arrival: more than the window granted ends the connection (the error leaves).
    if (!malformed) channel->consumeWindowSpace(static_cast<std::int64_t>(data.size()));
    // The body does not use bytes, but the capture must stay: it owns the memory that data points
    // into. A malformed message also goes through here, so the data that arrived before it is
    // handled first.
    queueChannelTask(*channel, [channel, bytes, data, malformed, extended, typeCode] {
        if (malformed) std::rethrow_exception(malformed);
        if (extended)
            channel->processExtendedData(typeCode, data);
        else
            channel->processChannelData(data);
    });
}

void ConnectionProtocol::processChannelEnd(std::span<const std::uint8_t> payload, bool close) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::int32_t recipient = readInt32(reader);
    auto channel = recipientChannel(recipient, close ? "Channel close" : "Channel EOF");
    if (!channel) return;
    // Takes the same route as data. Handled directly, an EOF or close could overtake data still
    // waiting in the queue, and the channel would end before its last bytes were delivered.
    queueChannelTask(*channel, [channel, recipient, close] {
        if (Log::isDebugEnabled())
            Log::debug(std::string(close ? "Received SSH_MSG_CHANNEL_CLOSE channel=" : "Received SSH_MSG_CHANNEL_EOF channel=") +
                       std::to_string(recipient) + " remote=" + std::to_string(channel->getRemoteId()));
        if (close)
            channel->processChannelClose();
        else
            channel->processChannelEOF();
    });
}

void ConnectionProtocol::processChannelRequest(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::int32_t recipient = readInt32(reader);
    const std::string type = reader.readString();
    // A request that ends after its type wants a reply.
    const bool wantReply = reader.read() != 0;
    const auto data = rest(reader);
    auto channel = recipientChannel(recipient, "Channel request");
    if (!channel) return;
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_REQUEST '{}' channel={}  remote={}", common::text::escapeControls(type),
                   recipient, channel->getRemoteId());
    // Runs on the calling thread, so for a channel served by the queue a request may be handled
    // while data that arrived before it is still waiting. The type is passed on as received; the
    // escaping above is for the log.
    channel->onChannelRequest(type, wantReply, data);
}

void ConnectionProtocol::processChannelRequestResponse(bool success, std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    // The reply carries nothing but the channel number, so matching it to the request it answers
    // is left to the channel.
    const std::int32_t recipient = readInt32(reader);
    auto channel = recipientChannel(recipient, "Channel response");
    if (!channel) return;
    try {
        channel->processChannelRequestResponse(success);
    } catch (const common::IOException& e) {
        // An I/O error is turned into an IllegalStateException that keeps the original as its
        // cause; other exceptions pass unchanged.
        throw common::IllegalStateException(e.getMessage(), std::current_exception());
    }
}

// --- idle, ping, stop

bool ConnectionProtocol::idle() {
    // The channels are called from a copy, without channelsLock_. The lock is not recursive, so a
    // channel calling back into the table would block on it, and one that freed itself would
    // change the map during the loop. stop() does the same.
    std::vector<std::shared_ptr<ChannelNG>> channels;
    {
        std::lock_guard<std::mutex> g(channelsLock_);
        for (auto& [id, c] : channels_) channels.push_back(c);
    }
    for (auto& c : channels) {
        try {
            if (Log::isDebugEnabled()) c->log();
        } catch (...) {
            Log::error("Error processing channel idle", std::current_exception());
        }
    }
    // A time-out of 0 means that idle connections are not ended for being idle, so a ping has to
    // find out whether the peer is still there.
    if (transport_->getSshContext().getIdleConnectionTimeoutSeconds() == 0) {
        if (auto connection = connection_.lock()) {
            auto self = shared_from_this();
            // ping() blocks until the answer or its time-out, so it is queued instead of run in
            // the caller of idle(). The captured self keeps this object alive until then.
            addTask(callbacksQueue(), std::make_shared<ConnectionTaskWrapper>(connection, [self] { self->ping(); }));
        }
    }
    return false;
}

void ConnectionProtocol::ping() {
    if (!isConnected()) return;
    // Milliseconds, at most an hour: the callbacks queue waits for the answer meanwhile.
    const std::int64_t timeout =
        common::VerovadiConfiguration::getDefault()->getLongWithin("PingTimeout", 60000, 1, 3600000);
    auto request = std::make_shared<common::GlobalRequest>(PING_REQUEST, connection_.lock());
    // Returns on an answer, at the time-out, or when stop() ends the outstanding request; the
    // checks that follow tell these cases apart.
    sendGlobalRequestAndWait(request, timeout);
    // A connection that ended meanwhile has ended its request too.
    if (!isConnected()) return;
    // Whether the request is done counts, not whether it succeeded: a peer that does not know the
    // ping answers with a failure, which shows just as well that it is alive.
    if (request->isDone()) {
        if (Log::isDebugEnabled()) Log::debug("Remote node successfully responded to the ping.");
        return;
    }
    if (Log::isInfoEnabled()) Log::error("Remote node did not respond to the ping within the timeout period {}ms!", timeout);
    // Reached when the transport still counts as connected but no answer came in time: the peer is
    // taken for dead.
    transport_->kill();
}

void ConnectionProtocol::stop() {
    if (Log::isDebugEnabled()) Log::debug("Cleaning up connection protocol references");
    std::vector<std::shared_ptr<ChannelNG>> channels;
    {
        std::lock_guard<std::mutex> g(channelsLock_);
        for (auto& [id, c] : channels_) channels.push_back(c);
    }
    // Errors are swallowed channel by channel, so one that fails to close does not keep the rest,
    // or the outstanding request below, from being ended.
    for (auto& c : channels) common::swallowErrors("ConnectionProtocol.stop", [&] { c->close(true); });
    // Nobody waits for an answer that can no longer come.
    std::shared_ptr<common::GlobalRequest> outstanding;
    {
        // The lock covers just the copying of the pointer. done() runs after it is released, so a
        // thread that it wakes can take outstandingLock_ straight away.
        std::lock_guard<std::mutex> g(outstandingLock_);
        outstanding = outstandingRequest_;
    }
    if (outstanding) outstanding->done(false);
}

}  // namespace quorlin::ssh
