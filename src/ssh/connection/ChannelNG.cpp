/*
 * Counts incoming channel bytes against a local window, hands them to a cache or a hook, and gives
 * window space back as they are consumed. Messages are built here as objects that hold the channel
 * and are posted through the connection protocol, whose send callbacks log them and may finish a
 * close. The window lock guards the byte accounting, the channel lock the close decision, and a
 * leaf lock the replaceable references. A channel is given its numbers by open(), becomes usable
 * with confirmOpen(), and ends in runCloseCompletion(), which takes effect once however many paths
 * request it.
 */
#include "ssh/connection/ChannelNG.h"

#include "common/logger/Log.h"
#include "common/util/ByteBuffer.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "ssh/SshMessages.h"
#include "ssh/connection/Connection.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/connection/ConnectionTaskWrapper.h"
#include "ssh/transport/Payload.h"

namespace quorlin::ssh {

using common::Log;
using common::UnsignedInteger32;

namespace {
const char* boolText(bool b) { return b ? "true" : "false"; }

// Reports data as consumed when the scope ends, whatever the channel did with it.
struct ConsumedOnExit {
    ChannelNG& channel;
    std::size_t bytes;
    // Runs on a normal return and during unwinding alike. The call is wrapped because an exception
    // that leaves a destructor would terminate the program.
    ~ConsumedOnExit() {
        common::swallowErrors("ChannelNG.dataConsumed", [&] { channel.dataConsumed(static_cast<std::int64_t>(bytes)); });
    }
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages

class ChannelNG::WindowAdjust : public common::SshMessage {
public:
    // Both numbers are fixed when the grant is made: window is the space before it grew by count,
    // so the log line in messageSent shows the old value even if the window has moved since.
    WindowAdjust(std::shared_ptr<ChannelNG> channel, std::int64_t count, std::int64_t window)
        : channel_(std::move(channel)), count_(count), window_(window) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_CHANNEL_WINDOW_ADJUST));
        // The id is read when the message is written, not when it is created. The cast sends a
        // negative stored id as its unsigned value: -2 goes out as 4294967294.
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getRemoteId()));
        payload::putUint32(b, static_cast<std::uint32_t>(count_));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled())
            channel_->log("Sent", "SSH_MSG_CHANNEL_WINDOW_ADJUST count=" + std::to_string(count_) +
                                      " window=" + std::to_string(window_));
    }

private:
    // Shared ownership keeps the channel alive for as long as the message exists, so both
    // callbacks can use it without a check.
    const std::shared_ptr<ChannelNG> channel_;
    const std::int64_t count_;
    const std::int64_t window_;
};

// SSH_MSG_CHANNEL_EOF, SSH_MSG_CHANNEL_SUCCESS and SSH_MSG_CHANNEL_FAILURE: the number and the
// recipient channel.
class ChannelNG::RecipientMessage : public common::SshMessage {
public:
    RecipientMessage(std::shared_ptr<ChannelNG> channel, int number, const char* name)
        : channel_(std::move(channel)), number_(number), name_(name) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(number_));
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getRemoteId()));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) channel_->logMessage(name_);
    }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int number_;
    // The characters are not copied, so the name must outlive the message; the callers here pass
    // string literals.
    const char* const name_;
};

// This side's CLOSE. completeOnSend records whether the peer's CLOSE had already arrived when the
// message was made; if so, nothing more is awaited and sending this one ends the handshake.
class ChannelNG::ChannelClose : public common::SshMessage {
public:
    ChannelClose(std::shared_ptr<ChannelNG> channel, bool completeOnSend)
        : channel_(std::move(channel)), completeOnSend_(completeOnSend) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_CHANNEL_CLOSE));
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getRemoteId()));
        return true;
    }
    void messageSent(std::int64_t) override {
        // close() may request the same completion itself when both flags are set; the exchange in
        // runCloseCompletion() makes the second request harmless.
        if (completeOnSend_) channel_->completeClose();
        if (Log::isDebugEnabled()) channel_->logMessage("SSH_MSG_CHANNEL_CLOSE");
    }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const bool completeOnSend_;
};

// A request made of a type, the want-reply flag and type-specific data. It owns copies of all
// three, since it may be written after the caller of sendChannelRequest() has returned.
class ChannelNG::ChannelRequest : public common::SshMessage {
public:
    ChannelRequest(std::shared_ptr<ChannelNG> channel, std::string type, bool wantReply, std::vector<std::uint8_t> data)
        : channel_(std::move(channel)), type_(std::move(type)), wantReply_(wantReply), data_(std::move(data)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& b) override {
        b.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_CHANNEL_REQUEST));
        payload::putUint32(b, static_cast<std::uint32_t>(channel_->getRemoteId()));
        payload::putString(b, type_);
        payload::putBoolean(b, wantReply_);
        // These bytes must already be encoded as the request type demands; they are appended as
        // they stand, unlike type_, which goes through putString.
        b.put(std::span<const std::uint8_t>(data_));
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled())
            channel_->logMessage("SSH_MSG_CHANNEL_REQUEST " + type_ + " wantReply=" + boolText(wantReply_));
    }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const std::string type_;
    const bool wantReply_;
    const std::vector<std::uint8_t> data_;
};

// ---------------------------------------------------------------------------------------------
// Output stream

void ChannelOutputStream::write(const std::uint8_t*, std::size_t, std::size_t) {
    throw common::UnsupportedOperationException(std::string("Data cannot be written to this channel"));
}

void ChannelOutputStream::close() {
    // The stream holds the channel weakly, because the channel owns the stream and a strong
    // reference back would keep both alive for good. With the channel gone there is nobody to send
    // an EOF for.
    auto channel = channel_.lock();
    if (!channel) return;
    // Held across the check and the send, so that close() cannot take its decision in between. The
    // lock is recursive, so a caller that already holds it may close the stream.
    std::lock_guard<std::recursive_mutex> g(channel->lock());
    if (closed_.load() || channel->isClosing()) return;
    if (Log::isDebugEnabled()) channel->log("The channel's OutputStream has been closed");
    channel->sendEOF();
    // Set last: if sendEOF() throws, the stream does not count as closed.
    closed_ = true;
}

// ---------------------------------------------------------------------------------------------
// Channel

ChannelNG::ChannelNG(std::string channelType, std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                     UnsignedInteger32 maximumWindowSpace, UnsignedInteger32 minimumWindowSpace)
    : ChannelNG(std::move(channelType), maximumPacketSize, initialWindowSize, maximumWindowSpace, minimumWindowSpace,
                std::make_shared<common::ChannelRequestFuture>(), false) {}

// The pending count starts with the gap between maximum and initial window, so that the window can
// later grow to its full size. With an initial size of 40 and a maximum of 100, 60 bytes wait to
// be granted although nothing has arrived; with an initial size of 100 the count is 0. The cache
// is sized to the maximum, the most the peer can have outstanding under this accounting. A null
// close future is replaced by a new one.
ChannelNG::ChannelNG(std::string channelType, std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                     UnsignedInteger32 maximumWindowSpace, UnsignedInteger32 minimumWindowSpace,
                     std::shared_ptr<common::ChannelRequestFuture> closeFuture, bool bypassCache)
    : channelType_(std::move(channelType)),
      maximumPacketSize_(maximumPacketSize),
      localWindow_(initialWindowSize, maximumWindowSpace, minimumWindowSpace),
      // What the window promised beyond its initial size never exceeds the maximum.
      consumedNotGranted_(maximumWindowSpace.longValue() > initialWindowSize.longValue()
                              ? maximumWindowSpace.longValue() - initialWindowSize.longValue()
                              : 0),
      cacheSize_(static_cast<std::size_t>(maximumWindowSpace.longValue())),
      bypassCache_(bypassCache),
      openFuture_(std::make_shared<common::ChannelRequestFuture>()),
      closeFuture_(closeFuture ? std::move(closeFuture) : std::make_shared<common::ChannelRequestFuture>()) {}

ChannelNG::~ChannelNG() = default;

std::shared_ptr<common::SshConnection> ChannelNG::getConnection() { return getConnectionRecord(); }

// Null once the protocol is gone or before one is set. The local pointer keeps the protocol alive
// during the call.
std::shared_ptr<Connection> ChannelNG::getConnectionRecord() const {
    auto protocol = connectionProtocol_.lock();
    return protocol ? protocol->getConnectionRecord() : nullptr;
}

SshContext& ChannelNG::getContext() const {
    auto protocol = connectionProtocol_.lock();
    if (!protocol) throw common::IllegalStateException(std::string("The channel is not attached to a connection"));
    // The reference does not keep the transport or its context alive; the caller must not hold it
    // beyond the connection.
    return protocol->getTransport()->getSshContext();
}

// Returns a shared pointer, so the caller can wait on or grow the window without holding
// refsLock_. Null until open() has run.
std::shared_ptr<ChannelDataWindow> ChannelNG::getRemoteWindow() const {
    std::lock_guard<std::mutex> g(refsLock_);
    return remoteWindow_;
}

std::shared_ptr<CachingDataWindow> ChannelNG::getCache() {
    if (bypassCache_) return nullptr;
    std::lock_guard<std::mutex> g(refsLock_);
    // freed_ stops a late caller from making a fresh cache that nothing would ever close. A cache
    // made before the channel was freed is still returned, so that its remaining bytes can be
    // read.
    if (!cache_ && !freed_) cache_ = createCache(cacheSize_);
    return cache_;
}

std::shared_ptr<CachingDataWindow> ChannelNG::currentCache() const {
    std::lock_guard<std::mutex> g(refsLock_);
    return cache_;
}

// Called with refsLock_ held. That mutex is not recursive, so an override must not call
// getCache(), currentCache(), getRemoteWindow() or getOutputStream().
std::shared_ptr<CachingDataWindow> ChannelNG::createCache(std::size_t size) {
    return std::make_shared<CachingDataWindow>(size);
}

std::shared_ptr<ChannelOutputStream> ChannelNG::getOutputStream() {
    std::lock_guard<std::mutex> g(refsLock_);
    if (!outputStream_ && !freed_) outputStream_ = std::make_shared<ChannelOutputStream>(weak_from_this());
    return outputStream_;
}

void ChannelNG::post(std::shared_ptr<common::SshMessage> message) {
    // Without a protocol the message is dropped silently. Callers that build a message under a
    // window lock must leave that scope before they come here.
    if (auto protocol = connectionProtocol_.lock()) protocol->sendMessage(std::move(message));
}

// --- windows

void ChannelNG::consumeWindowSpace(std::int64_t count) {
    std::shared_ptr<common::SshMessage> adjust;
    {
        // Held from reading the space to deciding on an adjust, so that the check, the consumption
        // and the logged values belong to the same state.
        std::lock_guard<std::recursive_mutex> g(localWindow_.lock());
        const std::int64_t before = localWindow_.getWindowSpace().longValue();
        if (count > before)
            throw common::IOException("Data length of " + std::to_string(count) +
                                      " bytes exceeded available window space of " + std::to_string(before) +
                                      " bytes.");
        localWindow_.consume(count);
        if (Log::isTraceEnabled())
            log("Consumed", std::to_string(count) + " bytes local window space before=" + std::to_string(before) +
                                " after=" + std::to_string(localWindow_.getWindowSpace().longValue()));
        // Arrival can make earlier consumed bytes due. With maximum 100 and minimum 50, a window
        // of 60 with 40 bytes pending sends nothing; when 20 more bytes arrive the window drops to
        // 40, and the 40 pending bytes are granted, which makes it 80.
        adjust = windowAdjustDue();
    }
    if (adjust) post(std::move(adjust));
}

// Adds to the pending count and sends an adjust only if one is due; otherwise the bytes wait for a
// later call. Zero and negative counts are ignored, so the pending count cannot shrink here.
void ChannelNG::dataConsumed(std::int64_t count) {
    if (count <= 0) return;
    std::shared_ptr<common::SshMessage> adjust;
    {
        std::lock_guard<std::recursive_mutex> g(localWindow_.lock());
        consumedNotGranted_ += count;
        adjust = windowAdjustDue();
    }
    if (adjust) post(std::move(adjust));
}

// Repeats the check without any new bytes. It matters after the state has turned to CHANNEL_OPEN,
// since pending bytes are held back before that.
void ChannelNG::evaluateWindowSpace() {
    if (auto adjust = windowAdjustDue()) post(std::move(adjust));
}

// Decides and books the grant in one step: a non-null result has already enlarged the local
// window, so the caller must post it or the peer never learns of the space.
std::shared_ptr<common::SshMessage> ChannelNG::windowAdjustDue() {
    std::lock_guard<std::recursive_mutex> g(localWindow_.lock());
    if (Log::isTraceEnabled()) {
        const auto cache = currentCache();
        Log::trace("Checking window space on channel=" + std::to_string(getLocalId()) +
                   " window=" + localWindow_.getWindowSpace().toString() + " minimum=" +
                   localWindow_.getMinimumWindowSpace().toString() +
                   " cached=" + std::to_string(cache ? cache->remaining() : 0));
    }
    // The comparison with the minimum is strict. With minimum 50 and maximum 100, a window of 50
    // grants nothing, while a window of 40 with 30 bytes pending grants min(30, 60) = 30 and
    // becomes 70. The cap by the adjust count keeps the window from passing its maximum.
    if (localWindow_.isAdjustRequired() && channelState_.load() == CHANNEL_OPEN && consumedNotGranted_ > 0)
        return grant(std::min(consumedNotGranted_, localWindow_.getAdjustCount().longValue()));
    return nullptr;
}

// Books count bytes as granted and returns the message for the caller to post. The channel must be
// owned by a shared_ptr, because the message takes a reference to it.
std::shared_ptr<common::SshMessage> ChannelNG::grant(std::int64_t count) {
    std::lock_guard<std::recursive_mutex> g(localWindow_.lock());
    if (Log::isTraceEnabled()) log("Increasing", "window space by " + std::to_string(count) + " bytes");
    auto message = std::make_shared<WindowAdjust>(shared_from_this(), count, localWindow_.getWindowSpace().longValue());
    // The window grows before the pending count is reduced: if the growth is out of range it
    // raises, and the pending bytes stay recorded.
    localWindow_.adjust(count);
    // The floor of 0 is for sendWindowAdjust(count), whose count may be larger than what is
    // pending: 30 pending and a grant of 50 leave 0, not -20.
    consumedNotGranted_ = std::max<std::int64_t>(0, consumedNotGranted_ - count);
    return message;
}

void ChannelNG::sendWindowAdjust() {
    std::shared_ptr<common::SshMessage> adjust;
    {
        // Keeps the pending count and the window unchanged between computing the amount and
        // booking it. Unlike windowAdjustDue(), neither the minimum nor the channel state is
        // consulted.
        std::lock_guard<std::recursive_mutex> g(localWindow_.lock());
        // Only what has been consumed: bytes still cached (or on their way to the cache) stay
        // counted, so the peer can never send more than the cache holds.
        adjust = grant(std::min(consumedNotGranted_, localWindow_.getAdjustCount().longValue()));
    }
    post(std::move(adjust));
}

void ChannelNG::sendWindowAdjust(std::int64_t count) {
    // The window is changed under its lock, the message posted after: the transport's send lock
    // is never taken while a window lock is held (sending a message reads the windows).
    post(grant(count));
}

long ChannelNG::read(std::span<std::uint8_t> dst, std::int64_t timeoutMs) {
    auto cache = getCache();
    if (!cache) return -1;
    const long n = cache->read(dst, timeoutMs);
    // Only bytes really taken are reported; a time-out (0) and the end (-1) pass through
    // unchanged. This is where cached data becomes grantable again: with maximum 100 and minimum
    // 50, reading 60 cached bytes while the window stands at 40 grants 60 and restores it to 100.
    if (n > 0) dataConsumed(n);
    return n;
}

void ChannelNG::adjustWindow(UnsignedInteger32 count) {
    // Does nothing before open() has made the window. A sum above 4294967295 raises and leaves the
    // window as it was.
    if (auto window = getRemoteWindow()) window->adjust(count.longValue());
}

// --- open

void ChannelNG::open(std::int32_t localId, std::int32_t remoteId, UnsignedInteger32 remoteWindow,
                     std::int32_t remoteMaximumPacketSize) {
    localId_ = localId;
    remoteId_ = remoteId;
    remoteMaximumPacketSize_ = remoteMaximumPacketSize;
    // With a minimum of 0 this window never asks for an adjust: its space cannot be below 0, and
    // growing it is up to the peer.
    auto window = std::make_shared<ChannelDataWindow>(remoteWindow, remoteWindow, UnsignedInteger32(0));
    {
        std::lock_guard<std::mutex> g(refsLock_);
        remoteWindow_ = std::move(window);
    }
    // Set after everything else, so a thread that sees hasRemoteId() true also finds the id, the
    // packet size and the remote window in place.
    remoteAssigned_ = true;
}

void ChannelNG::confirmOpen() {
    // The state changes before the future completes, so a caller woken by it can send an EOF at
    // once instead of being turned away by the state check.
    channelState_ = CHANNEL_OPEN;
    openFuture_->done(true);
    onChannelOpenConfirmation();
}

// Leaves channelState_ as it is; a caller that wants the channel closing must set that itself, as
// closeUnwantedOpen() does.
void ChannelNG::fail() {
    openFuture_->done(false);
    onChannelOpenFailure();
}

// If no close was decided, the first exchange claims the CLOSE. If close() had put it off for want
// of a remote number, the second exchange claims it and clears the mark, so that
// processChannelClose() will accept the peer's answer. If neither holds, sending is left to
// close().
void ChannelNG::closeUnwantedOpen() {
    fail();
    channelState_ = CHANNEL_CLOSING;
    // Sent once: by this call, or now for a close asked for while the peer had not answered.
    if (!sentClose_.exchange(true) || closeDeferred_.exchange(false))
        post(std::make_shared<ChannelClose>(shared_from_this(), receivedClose_.load()));
}

// --- incoming data

void ChannelNG::processChannelData(std::span<const std::uint8_t> data) {
    if (Log::isDebugEnabled()) log("Received", "SSH_MSG_CHANNEL_DATA len=" + std::to_string(data.size()));
    // Cached bytes are not reported as consumed here; read() does that when they are taken out.
    if (!bypassCache_) {
        onChannelData(data);
        return;
    }
    // Nothing is kept: the data is consumed once the channel has had it, whatever it did.
    const ConsumedOnExit consumed{*this, data.size()};
    onChannelData(data);
}

void ChannelNG::onChannelData(std::span<const std::uint8_t> data) {
    if (bypassCache_) return;
    auto cache = getCache();
    // No cache exists when the channel was freed before it needed one; the data is then dropped.
    if (!cache) return;
    try {
        cache->put(data);
    } catch (const common::IOException&) {
        Log::error("Attempt to write data to channel cache failed because the cache is closed");
        // A closed cache cannot take more data, so the channel asks for an ordinary close, which
        // canClose() may still refuse and which still waits for the peer's CLOSE.
        close(false);
    }
}

void ChannelNG::processExtendedData(std::int32_t typeCode, std::span<const std::uint8_t> data) {
    if (Log::isDebugEnabled())
        log("Received", "SSH_MSG_CHANNEL_EXTENDED_DATA len=" + std::to_string(data.size()) +
                            " type=" + std::to_string(typeCode));
    // Applies to caching channels too: extended data does not enter the cache here, so no read()
    // would ever report it and its window space would be lost.
    const ConsumedOnExit consumed{*this, data.size()};
    onExtendedData(data, typeCode);
}

void ChannelNG::onExtendedData(std::span<const std::uint8_t>, std::int32_t) {}

void ChannelNG::processChannelEOF() {
    remoteEOF_ = true;
    // Readers of the cache learn of the end once its bytes are taken.
    if (auto cache = currentCache()) cache->close();
    onRemoteEOF();
}

void ChannelNG::processChannelClose() {
    // Recorded before the hook runs, so that an onRemoteClose() which calls close() finds the
    // peer's CLOSE already noted and can complete without waiting.
    receivedClose_ = true;
    remoteEOF_ = true;
    if (auto cache = currentCache()) cache->close();
    onRemoteClose();
    // This side's CLOSE went first: the peer's answer ends the handshake.
    if (sentClose_.load() && !closeDeferred_.load() && !completedClose_.load()) close(false);
}

// --- requests

std::shared_ptr<common::ChannelRequestFuture> ChannelNG::sendChannelRequest(const std::string& type, bool wantReply,
                                                                            std::vector<std::uint8_t> data) {
    auto future = std::make_shared<common::ChannelRequestFuture>();
    // The future is queued before the message is posted, or a quick answer could find the queue
    // empty. Requests without want-reply stay out of it: they get no answer, and an entry for one
    // would take the answer meant for the next request.
    if (wantReply) {
        std::lock_guard<std::mutex> g(refsLock_);
        pendingRequests_.push_back(future);
    }
    post(std::make_shared<ChannelRequest>(shared_from_this(), type, wantReply, std::move(data)));
    if (!wantReply) future->done(true);
    return future;
}

void ChannelNG::processChannelRequestResponse(bool success) {
    std::shared_ptr<common::ChannelRequestFuture> future;
    {
        std::lock_guard<std::mutex> g(refsLock_);
        // An answer carries only the channel number, not the request it belongs to, so it is
        // matched to the oldest entry. One with no entry is a protocol error by the peer.
        if (pendingRequests_.empty()) throw NoSuchElementException();
        future = std::move(pendingRequests_.front());
        pendingRequests_.pop_front();
    }
    if (Log::isDebugEnabled()) log("Received", success ? "SSH_MSG_CHANNEL_SUCCESS" : "SSH_MSG_CHANNEL_FAILURE");
    // Completed after refsLock_ is released, so that code woken or called by the future can use
    // the channel's accessors without a deadlock.
    future->done(success);
}

void ChannelNG::sendRequestResponse(bool success) {
    if (success)
        post(std::make_shared<RecipientMessage>(shared_from_this(), SshMessages::SSH_MSG_CHANNEL_SUCCESS,
                                                "SSH_MSG_CHANNEL_SUCCESS"));
    else
        post(std::make_shared<RecipientMessage>(shared_from_this(), SshMessages::SSH_MSG_CHANNEL_FAILURE,
                                                "SSH_MSG_CHANNEL_FAILURE"));
}

// The default refuses each request it gets, and says so only if the peer asked for a reply.
void ChannelNG::onChannelRequest(const std::string&, bool wantReply, std::span<const std::uint8_t>) {
    if (wantReply) sendRequestResponse(false);
}

// --- EOF and close

void ChannelNG::sendEOF() {
    // The exchange comes last, so the EOF flag is set only when the channel is open and no CLOSE
    // has been decided; a call that comes too early does not use up the single EOF.
    if (channelState_.load() != CHANNEL_OPEN || sentClose_.load() || localEOF_.exchange(true)) return;
    // Writers waiting for window space are released, since no data may follow the EOF.
    if (auto window = getRemoteWindow()) window->close();
    post(std::make_shared<RecipientMessage>(shared_from_this(), SshMessages::SSH_MSG_CHANNEL_EOF, "SSH_MSG_CHANNEL_EOF"));
    onLocalEOF();
}

// The default agrees at once. Overrides run under the channel's lock when called by close();
// returning false leaves sentClose_ unset, so a later close() asks again.
bool ChannelNG::canClose() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return true;
}

// Decides on the CLOSE, posts it, then checks whether the close can complete. If this side goes
// first, the call returns after posting; when the peer's CLOSE arrives, processChannelClose()
// calls again, finds both flags set and completes. A forced close, or one without a connection,
// does not wait for the peer.
void ChannelNG::close(bool forceClose) {
    if (Log::isDebugEnabled())
        log("Checking", std::string("close state force=") + boolText(forceClose) + " channelType=" + channelType_);
    bool sendClose = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!sentClose_.load() && (forceClose || canClose())) {
            // Set under the lock together with the state, so that of several concurrent callers
            // exactly one goes on to send.
            sentClose_ = true;
            if (Log::isTraceEnabled()) log("Adding", "our close message to queue");
            channelState_ = CHANNEL_CLOSING;
            sendClose = true;
        }
    }
    auto protocol = connectionProtocol_.lock();
    const bool connected = protocol && protocol->isConnected();
    if (sendClose && connected) {
        bool addressable = true;
        {
            // A channel the peer has not numbered yet cannot be addressed: its CLOSE goes out
            // once the peer confirms the open (or never, when the peer refuses it).
            std::lock_guard<std::recursive_mutex> g(lock_);
            if (!hasRemoteId()) addressable = false, closeDeferred_ = true;
        }
        if (addressable) post(std::make_shared<ChannelClose>(shared_from_this(), receivedClose_.load()));
    }
    if (connected && !forceClose) {
        // Reached with the connection up and no force: the peer's CLOSE is still to come, and its
        // arrival will bring control back here.
        if (!receivedClose_.load()) return;
        if (Log::isTraceEnabled()) log("We've", "already received the remote close message");
        // The peer has closed but canClose() refused, so the channel stays until a later close()
        // succeeds.
        if (!sentClose_.load()) return;
        if (Log::isTraceEnabled()) log("We've", "already sent our close message");
        completeClose();
        return;
    }
    if (Log::isTraceEnabled())
        log("Requesting", std::string("to complete the close operation connected=") + boolText(connected) +
                              " forceClose=" + boolText(forceClose));
    // Nothing more arrives: whoever waits on the cache or the remote window stops waiting now,
    // not only when the completion has run.
    if (auto cache = currentCache()) cache->close();
    if (auto window = getRemoteWindow()) window->close();
    completeClose();
}

void ChannelNG::completeClose() {
    // The queued task captures this reference, so the channel survives until the completion has
    // run, even if everyone else lets go of it.
    auto self = shared_from_this();
    auto protocol = connectionProtocol_.lock();
    auto connection = protocol ? protocol->getConnectionRecord() : nullptr;
    if (protocol && connection) {
        try {
            protocol->addTask(common::ExecutorOperationSupport::callbacksQueue(),
                              std::make_shared<ConnectionTaskWrapper>(connection, [self] { self->runCloseCompletion(); }));
            return;
        } catch (...) {
            // No worker can run it (the executor is shutting down): complete here.
        }
    }
    runCloseCompletion();
}

void ChannelNG::runCloseCompletion() {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // The first caller does the work and later ones return. The lock is released before the
        // futures complete, so whoever they wake does not meet a held channel lock.
        if (completedClose_.exchange(true)) return;
        if (Log::isTraceEnabled()) log("Completing", "the close operation");
    }
    // An open the peer never answered ends with the channel.
    if (!openFuture_->isDone()) openFuture_->done(false);
    // Completed before the number and the cache are given up, so a waiter can resume while the
    // channel is still being freed.
    closeFuture_->done(true);
    if (auto protocol = connectionProtocol_.lock()) protocol->freeChannel(*this);
    free();
}

void ChannelNG::free() {
    if (Log::isTraceEnabled() && !connectionProtocol_.expired()) log("Freeing", "channel");
    std::shared_ptr<CachingDataWindow> cache;
    std::shared_ptr<ChannelOutputStream> stream;
    {
        std::lock_guard<std::mutex> g(refsLock_);
        // Set under the same lock that getCache() and getOutputStream() check, so neither can
        // create an object after this point.
        freed_ = true;
        // A closed cache gives up its buffer once drained; bytes that arrived before the close
        // stay readable until then instead of being thrown away.
        cache = cache_;
        // The stream moves to a local declared outside the block, so this reference is dropped
        // after refsLock_ is released. The cache is closed outside the lock for the same reason.
        stream.swap(outputStream_);
    }
    if (cache) cache->close();
}

// --- log lines

std::string ChannelNG::windowText(const std::shared_ptr<ChannelDataWindow>& window) const {
    return window ? window->getWindowSpace().toString() : std::string("<null>");
}

void ChannelNG::log() {
    // Needs both the INFO level and the property; its case does not matter, so "TRUE" works too.
    // The level is tested first, which saves the property lookup when nothing would be written.
    if (!Log::isInfoEnabled() ||
        common::text::toLowerAscii(common::SystemProperties::get("mirvane.channelDebug", "false")) != "true")
        return;
    Log::info("Channel id={} type={} localEOF={} remoteEOF={} sentClose={} receivedClose={} completedClose={} "
              "remoteWindow={} localWindow={}",
              getLocalId(), channelType_, localEOF_.load(), remoteEOF_.load(), sentClose_.load(), receivedClose_.load(),
              completedClose_.load(), windowText(getRemoteWindow()), localWindow_.getWindowSpace().toString());
}

// Reads both windows and so takes their locks briefly. The values are those at the time of
// logging, which may differ from those at the event described.
void ChannelNG::log(std::string_view message) {
    if (!Log::isDebugEnabled()) return;
    Log::debug("{} channel={} remote={} localWindow={} remoteWindow={}", message, getLocalId(), getRemoteId(),
               localWindow_.getWindowSpace().toString(), windowText(getRemoteWindow()));
}

void ChannelNG::log(std::string_view action, std::string_view message) {
    if (!Log::isDebugEnabled()) return;
    Log::debug("{} {} channel={} remote={} localWindow={} remoteWindow={}", action, message, getLocalId(), getRemoteId(),
               localWindow_.getWindowSpace().toString(), windowText(getRemoteWindow()));
}

}  // namespace quorlin::ssh
