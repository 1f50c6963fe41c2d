// The base of every channel of the connection layer (RFC 4254 section 5): its type and numbers,
// the windows of both directions, the receive cache, the EOF and close flags and the futures a
// caller waits on. The connection protocol decodes the channel messages and calls the operations
// here; concrete channels supply the hooks.
//
// Flow control: every received data byte is counted against the local window when its message
// arrives (ConnectionProtocol does it before queueing the data), so a peer that sends more than
// it was granted is caught at once. The window is granted again only for bytes that have been
// consumed: taken out of the receive cache by read(), or handed to onChannelData by a channel that
// bypasses the cache. A window adjust goes out once the window has fallen below its minimum and
// carries every consumed byte not yet granted, so the window never promises more than the cache
// can hold.
//
// Close handshake: close() decides once to send SSH_MSG_CHANNEL_CLOSE (when canClose() allows it
// or the close is forced); the close completes when both CLOSE messages have passed (or at once
// when forced or disconnected) on the connection protocol's callbacks queue, which frees the
// channel's number, its cache and its stream. Locks are taken in the order channel, window, cache;
// no message is posted while a window's lock is held (writing a message reads the windows under
// the transport's send lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssh/ChannelRequestFuture.h"
#include "common/ssh/SshConnection.h"
#include "common/ssh/SshMessage.h"
#include "common/util/Exceptions.h"
#include "common/util/Streams.h"
#include "common/util/UnsignedInteger32.h"
#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/ChannelDataWindow.h"

namespace quorlin::ssh {

class ChannelNG;
class Connection;
class ConnectionProtocol;
class SshContext;

QUORLIN_DECLARE_ERROR(NoSuchElementException, common::RuntimeException)

// The output side of a channel as a stream: closing it sends the channel's EOF. Data cannot be
// written through it.
class ChannelOutputStream : public common::OutputStream {
public:
    explicit ChannelOutputStream(std::weak_ptr<ChannelNG> channel) : channel_(std::move(channel)) {}
    using common::OutputStream::write;
    // UnsupportedOperationException.
    void write(const std::uint8_t* data, std::size_t off, std::size_t len) override;
    // Under the channel's lock: unless already closed or the channel is closing, sends EOF.
    void close() override;
    bool isClosed() const { return closed_.load(); }

private:
    const std::weak_ptr<ChannelNG> channel_;
    std::atomic<bool> closed_{false};
};

class ChannelNG : public std::enable_shared_from_this<ChannelNG> {
public:
    static constexpr int CHANNEL_NEW = 0;
    static constexpr int CHANNEL_OPEN = 1;
    static constexpr int CHANNEL_CLOSING = 2;

    // A new close future and the receive cache in use.
    ChannelNG(std::string channelType, std::int32_t maximumPacketSize, common::UnsignedInteger32 initialWindowSize,
              common::UnsignedInteger32 maximumWindowSpace, common::UnsignedInteger32 minimumWindowSpace);
    ChannelNG(std::string channelType, std::int32_t maximumPacketSize, common::UnsignedInteger32 initialWindowSize,
              common::UnsignedInteger32 maximumWindowSpace, common::UnsignedInteger32 minimumWindowSpace,
              std::shared_ptr<common::ChannelRequestFuture> closeFuture, bool bypassCache);
    virtual ~ChannelNG();
    ChannelNG(const ChannelNG&) = delete;
    ChannelNG& operator=(const ChannelNG&) = delete;

    // --- identity
    const std::string& getChannelType() const { return channelType_; }
    std::int32_t getLocalId() const { return localId_.load(); }
    std::int32_t getRemoteId() const { return remoteId_.load(); }
    // The largest data packet this side accepts (sent when the channel is opened or confirmed).
    std::int32_t getMaximumPacketSize() const { return maximumPacketSize_; }
    // The largest data packet the peer accepts (from its open or confirmation; 0 before). Data
    // sent on the channel goes in pieces of at most this size.
    std::int32_t getRemoteMaximumPacketSize() const { return remoteMaximumPacketSize_.load(); }
    // Whether the peer has given the channel its number: it opened the channel or confirmed this
    // side's open. Until then the peer may send nothing for the channel, and nothing is sent to it.
    bool hasRemoteId() const { return remoteAssigned_.load(); }
    std::shared_ptr<ConnectionProtocol> getConnectionProtocol() const { return connectionProtocol_.lock(); }
    // The connection record of the channel's connection protocol (null before the channel opens).
    virtual std::shared_ptr<common::SshConnection> getConnection();
    std::shared_ptr<Connection> getConnectionRecord() const;
    // The SSH context of the connection protocol's transport; IllegalStateException before open.
    SshContext& getContext() const;

    // --- state
    int getState() const { return channelState_.load(); }
    // Received data goes to onChannelData alone, not into the receive cache.
    bool bypassesCache() const { return bypassCache_; }
    // Whether the channel's data, EOF and close are handled on the thread that receives the
    // connection's messages, saving a thread hand-over per message; then they must never wait.
    // By default channels that cache their data do (a put into the cache never waits: the window
    // keeps it from filling up); the others use the connection's channel-data queue.
    virtual bool receivesOnMessagePath() const { return !bypassCache_; }
    bool isLocalEOF() const { return localEOF_.load(); }
    bool isRemoteEOF() const { return remoteEOF_.load(); }
    bool isClosing() const { return channelState_.load() == CHANNEL_CLOSING || sentClose_.load(); }
    bool isClosed() const { return completedClose_.load(); }
    bool hasSentClose() const { return sentClose_.load(); }
    const std::shared_ptr<common::ChannelRequestFuture>& getOpenFuture() const { return openFuture_; }
    const std::shared_ptr<common::ChannelRequestFuture>& getCloseFuture() const { return closeFuture_; }
    // The channel's lock (recursive): the close decision, confirmation and failure of the open.
    std::recursive_mutex& lock() const { return lock_; }

    // --- windows and cache
    ChannelDataWindow& getLocalWindow() { return localWindow_; }
    std::shared_ptr<ChannelDataWindow> getRemoteWindow() const;
    // The receive cache, made on first use; null when the channel bypasses the cache or was freed
    // before it had one. Once the channel is freed the cache is closed: what it still holds can be
    // read, then its buffer is released.
    std::shared_ptr<CachingDataWindow> getCache();
    // Counts received bytes against the local window. IOException "Data length of N bytes
    // exceeded available window space of M bytes." when they do not fit (nothing changes).
    void consumeWindowSpace(std::int64_t count);
    // Sends a window adjust when the window is below its minimum and consumed bytes wait for it.
    void evaluateWindowSpace();
    // Grants every consumed byte not yet granted / exactly count bytes.
    void sendWindowAdjust();
    void sendWindowAdjust(std::int64_t count);
    // Reports count received bytes as consumed, so that they can be granted again.
    void dataConsumed(std::int64_t count);
    // Takes cached bytes (waiting up to timeoutMs while none are cached): the count, 0 after a
    // time-out, -1 at the end (EOF, close, or a freed cache). What is taken is granted again.
    long read(std::span<std::uint8_t> dst, std::int64_t timeoutMs);

    // --- called by the connection protocol
    void setConnectionProtocol(const std::shared_ptr<ConnectionProtocol>& protocol) { connectionProtocol_ = protocol; }
    // The numbers, the remote window (window space and maximum = the peer's initial window,
    // minimum 0) and the peer's maximum packet size of an opened channel.
    void open(std::int32_t localId, std::int32_t remoteId, common::UnsignedInteger32 remoteWindow,
              std::int32_t remoteMaximumPacketSize = INT32_MAX);
    // For a channel opened by this side: the number it was given before the peer confirms.
    void assignLocalId(std::int32_t localId) { localId_ = localId; }
    // With the channel's lock held by the caller: the channel is open / its open was refused.
    void confirmOpen();
    void fail();
    // With the channel's lock held by the caller: the peer confirmed an open this side no longer
    // wants (closed meanwhile, or a packet size too small for data). The open fails and the
    // channel's CLOSE goes to the peer; the close completes with the peer's CLOSE.
    void closeUnwantedOpen();
    // The peer accepts or refuses the open (the concrete channel decides); ChannelOpenException
    // refuses with its reason.
    virtual void openChannel(std::span<const std::uint8_t> requestData) = 0;
    void processChannelData(std::span<const std::uint8_t> data);
    void processExtendedData(std::int32_t typeCode, std::span<const std::uint8_t> data);
    void processChannelEOF();
    void processChannelClose();
    // The peer granted count more bytes: grows the remote window (waking its waiters).
    void adjustWindow(common::UnsignedInteger32 count);
    // SSH_MSG_CHANNEL_SUCCESS / _FAILURE for the oldest pending request; NoSuchElementException
    // when none is pending.
    void processChannelRequestResponse(bool success);
    void sendRequestResponse(bool success);
    // The peer's SSH_MSG_CHANNEL_REQUEST.
    virtual void onChannelRequest(const std::string& type, bool wantReply, std::span<const std::uint8_t> data);

    // --- used by channels and their callers
    // Sends SSH_MSG_CHANNEL_REQUEST; with want-reply the returned future completes with the
    // peer's answer (in order with the other requests of the channel), without it at once.
    std::shared_ptr<common::ChannelRequestFuture> sendChannelRequest(const std::string& type, bool wantReply,
                                                                     std::vector<std::uint8_t> data = {});
    // SSH_MSG_CHANNEL_EOF, once, while the channel is open and its CLOSE has not been sent.
    void sendEOF();
    void close() { close(false); }
    void close(bool forceClose);
    // Queues the completion of the close (it runs once).
    void completeClose();
    virtual bool canClose();
    // Made on first use; null once the channel has been freed.
    std::shared_ptr<ChannelOutputStream> getOutputStream();

    // --- log lines
    // The state line (INFO, only while "mirvane.channelDebug" is "true").
    virtual void log();
    void log(std::string_view message);
    void log(std::string_view action, std::string_view message);
    void logMessage(std::string_view name) { log("Sent", name); }

    class WindowAdjust;
    class RecipientMessage;
    class ChannelClose;
    class ChannelRequest;

protected:
    virtual void onChannelData(std::span<const std::uint8_t> data);
    virtual std::shared_ptr<CachingDataWindow> createCache(std::size_t size);
    virtual void onChannelOpenConfirmation() {}
    virtual void onChannelOpenFailure() {}
    virtual void onExtendedData(std::span<const std::uint8_t> data, std::int32_t typeCode);
    virtual void onRemoteEOF() {}
    virtual void onLocalEOF() {}
    virtual void onRemoteClose() {}
    // Drops the stream and closes the cache.
    void free();
    // The cache if one was made (no new one is made).
    std::shared_ptr<CachingDataWindow> currentCache() const;

private:
    friend class ConnectionProtocol;
    void runCloseCompletion();
    // The window adjust that is due now (the window is counted as granted already), or null; taken
    // under the local window's lock (the caller may hold it too), and posted by the caller once the
    // lock is released.
    std::shared_ptr<common::SshMessage> windowAdjustDue();
    std::shared_ptr<common::SshMessage> grant(std::int64_t count);
    void post(std::shared_ptr<common::SshMessage> message);
    std::string windowText(const std::shared_ptr<ChannelDataWindow>& window) const;

    const std::string channelType_;
    const std::int32_t maximumPacketSize_;
    std::weak_ptr<ConnectionProtocol> connectionProtocol_;
    std::atomic<std::int32_t> localId_{-1};
    std::atomic<std::int32_t> remoteId_{-1};
    std::atomic<bool> remoteAssigned_{false};
    std::atomic<std::int32_t> remoteMaximumPacketSize_{0};
    ChannelDataWindow localWindow_;
    // Consumed bytes not yet granted back to the peer; under the local window's lock.
    std::int64_t consumedNotGranted_ = 0;
    const std::size_t cacheSize_;
    const bool bypassCache_;
    std::atomic<int> channelState_{CHANNEL_NEW};
    std::atomic<bool> localEOF_{false};
    std::atomic<bool> remoteEOF_{false};
    std::atomic<bool> sentClose_{false};
    // The CLOSE was decided before the peer numbered the channel and waits for its confirmation.
    std::atomic<bool> closeDeferred_{false};
    std::atomic<bool> receivedClose_{false};
    std::atomic<bool> completedClose_{false};
    const std::shared_ptr<common::ChannelRequestFuture> openFuture_;
    const std::shared_ptr<common::ChannelRequestFuture> closeFuture_;
    mutable std::recursive_mutex lock_;
    // Leaf lock of the references below (taken after any other lock of the channel).
    mutable std::mutex refsLock_;
    std::shared_ptr<ChannelDataWindow> remoteWindow_;
    std::shared_ptr<CachingDataWindow> cache_;
    bool freed_ = false;
    std::shared_ptr<ChannelOutputStream> outputStream_;
    std::deque<std::shared_ptr<common::ChannelRequestFuture>> pendingRequests_;
};

}  // namespace quorlin::ssh
