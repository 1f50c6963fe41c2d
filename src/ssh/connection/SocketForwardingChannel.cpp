/*
 * Feeds channel data toward a local socket by re-arming the socket's selector key, decides when
 * the channel may close, and matches server-opened channels against the forwardings recorded on
 * the connection. Arriving data goes to the base class first, then an operation queued on the
 * selector thread recomputes the key's interest. EOF and close events meet in evaluateClosure(),
 * which asks canClose() whether cached bytes still hold the channel open. The remote variants
 * parse the open request inside openForwarding(), and their search throws when nothing matches.
 * handlerLock_ guards the selector thread and key; the channel's recursive lock guards the closing
 * decision.
 */
#include "ssh/connection/SocketForwardingChannel.h"

#include "common/logger/Log.h"
#include "common/policy/ForwardingPolicy.h"
#include "common/ssh/ChannelOpenException.h"
#include "common/util/ByteArrayReader.h"
#include "ssh/SshContext.h"
#include "ssh/connection/Connection.h"
#include "ssh/connection/ConnectionProtocol.h"

namespace quorlin::ssh {

using common::Log;

namespace {
std::shared_ptr<common::ForwardingPolicy> policyOf(const std::shared_ptr<Connection>& connection) {
    // Checked here because this runs while the delegating constructor's arguments are evaluated,
    // before any base class exists; the next line dereferences the connection.
    if (!connection) throw common::IllegalArgumentException(std::string("A forwarding channel needs its connection"));
    return connection->getContext().getPolicy<common::ForwardingPolicy>();
}
}  // namespace

SocketForwardingChannel::SocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection)
    : SocketForwardingChannel(std::move(channelType), policyOf(connection)) {}

// The public constructor delegates here so that one policy lookup serves both the base class sizes
// and the cache. The policy is dereferenced at once and must not be null.
SocketForwardingChannel::SocketForwardingChannel(std::string channelType,
                                                 const std::shared_ptr<common::ForwardingPolicy>& policy)
    : ChannelNG(std::move(channelType), policy->getForwardingMaxPacketSize(), policy->getForwardingMaxWindowSize(),
                policy->getForwardingMaxWindowSize(), policy->getForwardingMinWindowSize()),
      channelCache_(std::make_unique<CachingDataWindow>(
          static_cast<std::size_t>(policy->getForwardingMaxWindowSize().longValue()))) {}

SocketForwardingChannel::~SocketForwardingChannel() = default;

void SocketForwardingChannel::registrationCompleted(const std::shared_ptr<nio::SelectableChannel>&,
                                                    const std::shared_ptr<nio::SelectionKey>& key,
                                                    const std::shared_ptr<nio::SelectorThread>& thread) {
    if (Log::isTraceEnabled()) ChannelNG::log("Forwarding channel selector thread registration completed");
    // Thread and key are stored under one lock, so changeInterestedOps() can't pick up half of
    // this registration.
    std::lock_guard<std::mutex> g(handlerLock_);
    selectorThread_ = thread;
    selectionKey_ = key;
}

void SocketForwardingChannel::setSelectionKey(const std::shared_ptr<nio::SelectionKey>& key) {
    std::lock_guard<std::mutex> g(handlerLock_);
    selectionKey_ = key;
}

void SocketForwardingChannel::setThread(std::shared_ptr<nio::SelectorThread> thread) {
    std::lock_guard<std::mutex> g(handlerLock_);
    selectorThread_ = std::move(thread);
}

std::shared_ptr<nio::SelectorThread> SocketForwardingChannel::getSelectorThread() {
    std::lock_guard<std::mutex> g(handlerLock_);
    return selectorThread_;
}

void SocketForwardingChannel::addTask(std::shared_ptr<common::ConnectionAwareTask> task) {
    auto protocol = getConnectionProtocol();
    if (!protocol) throw common::IllegalStateException(std::string("The channel is not attached to a connection"));
    // The mask keeps bits 20-23 and 28-31 of the channel number. Numbers below 0x100000 all give
    // queue 0, while 0x100003 gives 0x100000, so many channels share one ordered queue.
    protocol->addTask(static_cast<int>(static_cast<std::uint32_t>(getLocalId()) & 0xF0F00000u), std::move(task));
}

bool SocketForwardingChannel::processReadEvent() {
    if (Log::isTraceEnabled()) {
        ChannelNG::log("Processing FORWARDING READ");
        ChannelNG::log("Forwarding socket is closed");
    }
    return true;
}

bool SocketForwardingChannel::processWriteEvent() {
    if (Log::isTraceEnabled()) {
        ChannelNG::log("Processing FORWARDING WRITE");
        ChannelNG::log("Forwarding socket is closed");
    }
    return true;
}

bool SocketForwardingChannel::wantsWrite() {
    auto cache = currentCache();
    return cache && cache->hasRemaining();
}

void SocketForwardingChannel::changeInterestedOps() {
    std::shared_ptr<nio::SelectorThread> thread;
    std::shared_ptr<nio::SelectionKey> key;
    {
        // Both pointers are copied so that the selector thread is called without handlerLock_
        // held.
        std::lock_guard<std::mutex> g(handlerLock_);
        thread = selectorThread_;
        key = selectionKey_;
    }
    // Before registration has supplied both, there is no key to re-arm and the call does nothing.
    if (!thread || !key) return;
    // A weak reference keeps a queued operation from prolonging the channel's life; if the channel
    // is gone when it runs, it does nothing.
    std::weak_ptr<ChannelNG> weak = weak_from_this();
    thread->addSelectorOperation([weak, key] {
        auto self = std::static_pointer_cast<SocketForwardingChannel>(weak.lock());
        if (!self || !key->isValid()) return;
        // Evaluated when the operation runs, not when it was queued, so the key reflects the cache
        // at that moment. WRITE is dropped once the cache is empty, since a writable socket would
        // otherwise keep waking the selector.
        const int ops = self->wantsWrite() ? nio::OP_READ | nio::OP_WRITE : nio::OP_READ;
        if (Log::isTraceEnabled())
            Log::trace("{} channel={} ops={} has state {}", self->getChannelType(), self->getLocalId(), ops,
                       ops == nio::OP_READ ? "READ" : "READ/WRITE");
        key->interestOps(ops);
    });
}

void SocketForwardingChannel::onChannelData(std::span<const std::uint8_t> data) {
    ChannelNG::onChannelData(data);
    changeInterestedOps();
    // With the local socket ended, canClose() no longer counts the socket cache, so newly arrived
    // data doesn't delay the close.
    if (localSocketClosed_.load() && canClose()) close(false);
}

void SocketForwardingChannel::onExtendedData(std::span<const std::uint8_t>, std::int32_t) {
    throw common::IllegalStateException(std::string("Extended data is not supported on forwarding channels"));
}

bool SocketForwardingChannel::canClose() {
    // The lock must be recursive: evaluateClosure() already holds it when it calls here.
    std::lock_guard<std::recursive_mutex> g(lock());
    auto cache = currentCache();
    if (!localSocketClosed_.load() && cache && cache->hasRemaining()) {
        if (Log::isTraceEnabled()) ChannelNG::log("Not closing due to socket cache");
        return false;
    }
    // Unsent bytes hold the channel only while they can still go out: once it has left
    // CHANNEL_OPEN or local EOF is set, they no longer count.
    if (channelCache_->hasRemaining() && getState() == CHANNEL_OPEN && !isLocalEOF()) {
        if (Log::isTraceEnabled()) ChannelNG::log("Not closing due to channel cache");
        return false;
    }
    return ChannelNG::canClose();
}

// Runs for remote EOF, local EOF and remote close, in whatever order they come. Local EOF alone
// doesn't close the channel; if the peer's EOF came first but 100 bytes still wait for a live
// socket, this call leaves it open too.
void SocketForwardingChannel::evaluateClosure() {
    std::lock_guard<std::recursive_mutex> g(lock());
    closePending_ = true;
    if (canClose() && isRemoteEOF()) close(false);
}

void SocketForwardingChannel::log() {
    ChannelNG::log();
    if (!Log::isInfoEnabled()) return;
    const auto cache = currentCache();
    // -1 once the channel has released its socket cache.
    const long socketCache = isClosed() ? -1 : cache ? static_cast<long>(cache->remaining()) : 0;
    Log::info("socketCache={} channelCache={} closePending={} connected={} in={} out={}", socketCache,
              channelCache_->remaining(), closePending_.load(), false, 0, 0);
}

// ---------------------------------------------------------------------------------------------

void AbstractRemoteSocketForwardingChannel::onChannelOpenConfirmation() {
    // A forwarding's local socket would be registered with the engine here; this library records
    // no forwarding, so no accepted channel has one.
    if (Log::isTraceEnabled()) Log::trace("Registration Complete channel={}", getLocalId());
}

// Tries the forwardings in recorded order and returns a copy, as the list itself is a temporary. A
// missing protocol ends in the same exception as no match.
template <typename Match>
ForwardingHandle AbstractRemoteSocketForwardingChannel::selectForwarding(Match matches) {
    auto protocol = getConnectionProtocol();
    if (protocol) {
        for (const auto& handle : ForwardingManager::attached(common::ForwardingRequest::ForwardingType::REMOTE, *protocol)) {
            if (matches(handle)) return handle;
        }
    }
    throw common::ChannelOpenException(std::string("Remote forwarding not available"),
                                       common::ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
}

template <typename Open>
void AbstractRemoteSocketForwardingChannel::openForwarding(Open open) {
    try {
        open();
    } catch (...) {
        // Replaces the reason code as well: the ADMINISTRATIVELY_PROHIBITED thrown by
        // selectForwarding() leaves here as CONNECT_FAILED.
        throw common::ChannelOpenException(common::errorMessage(std::current_exception()),
                                           common::ChannelOpenException::CONNECT_FAILED);
    }
}

void RemoteForwardingChannel::openChannel(std::span<const std::uint8_t> requestData) {
    openForwarding([&] {
        common::ByteArrayReader reader(requestData);
        const std::string address = reader.readString();
        const auto port = static_cast<std::int32_t>(reader.readInt());
        // Stored before the search, so the originator address is set even when the open is then
        // refused.
        originatorAddress_ = reader.readString();
        reader.readInt();
        // Called for its exception alone; the handle it returns is not used.
        selectForwarding([&](const ForwardingHandle& handle) {
            if (Log::isDebugEnabled())
                Log::debug("Remote forwarding {}:{} for connection to port {}", handle.bindAddress, handle.bindPort, port);
            return handle.socketPath.empty() && handle.bindPort == port && handle.bindAddress == address;
        });
    });
}

void UnixDomainSocketRemoteForwardingChannel::openChannel(std::span<const std::uint8_t> requestData) {
    openForwarding([&] {
        common::ByteArrayReader reader(requestData);
        const std::string path = reader.readString();
        reader.readString();
        // Without the emptiness test, a request with an empty path would match a TCP forwarding,
        // whose socketPath is empty.
        selectForwarding([&](const ForwardingHandle& handle) { return !handle.socketPath.empty() && handle.socketPath == path; });
    });
}

}  // namespace quorlin::ssh
