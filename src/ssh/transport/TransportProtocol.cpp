// The transport object itself: construction, the socket events of the engine, the close and its
// clean-up tasks, and the accessors.
#include "ssh/transport/TransportProtocol.h"

#include <cstdio>

#include "common/config/VerovadiConfiguration.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/IdleStateManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "common/util/DateTime.h"
#include "common/util/Text.h"
#include "common/util/Uuid.h"
#include "nio/SocketConnection.h"
#include "ssh/SshContext.h"
#include "ssh/connection/ConnectionTaskWrapper.h"
#include "ssh/transport/TransportEvents.h"
#include "ssh/transport/TransportMessages.h"

namespace quorlin::ssh {

using common::Log;

int TransportProtocol::activeServiceQueue() {
    // A function-local static is initialised once, even with several threads calling, so every
    // transport shares this queue number.
    static const int id = common::ExecutorOperationQueues::generateUniqueQueue("TransportProtocol.activeService.in");
    return id;
}

// The initialisers read context_ and uuid_, not the parameters, which have been moved from by
// then. This relies on both members being declared before decoder_ and authenticatedFuture_. The
// decoder's limit is at least 64, so a setting of 0 or below cannot turn into a huge unsigned
// size.
TransportProtocol::TransportProtocol(std::shared_ptr<SshContext> context,
                                     std::shared_ptr<nio::ConnectRequestFuture> connectFuture)
    : common::ExecutorOperationSupport("transport-protocol"),
      context_(std::move(context)),
      connectFuture_(std::move(connectFuture)),
      uuid_(common::randomUuid()),
      started_(std::chrono::system_clock::now()),
      configuration_(common::VerovadiConfiguration::getDefault()),
      decoder_(static_cast<std::size_t>(std::max(context_->getMaximumPacketLength(), 64))),
      lastActivity_(common::datetime::currentTimeMillis()),
      lastServiceIdle_(common::datetime::currentTimeMillis()),
      authenticatedFuture_(uuid_) {
    activeServiceQueue();
    // The message takes a plain reference. Ownership of this object is not set up yet in a
    // constructor, so shared_from_this could not be used, and a shared pointer would form a cycle.
    keepAliveMessage_ = std::make_shared<IgnoreMessage>(*this);
}

TransportProtocol::~TransportProtocol() = default;

common::Context& TransportProtocol::getContext() { return *context_; }

DhGroupExchangeSizes TransportProtocol::getDhGroupExchangeSizes() const {
    return {context_->getMinDHGroupExchangeKeySize(), context_->getPreferredDHGroupExchangeKeySize(),
            context_->getMaxDHGroupExchangeKeySize()};
}

// Null once the record is gone, as the transport does not keep it alive.
std::shared_ptr<common::SshConnection> TransportProtocol::getConnection() { return connection_.lock(); }

bool TransportProtocol::isConnected() {
    const int s = transportState_.load();
    // Relies on the numeric order of the states: 1 to 3 count as connected, 4 does not. A new
    // state has to be numbered with this range in mind.
    return s >= IDENTIFICATION && s <= CONNECTED;
}

// A dropped task leaves no trace but a debug line, and the caller is not told. Other exceptions,
// such as running out of memory, do pass through, and onSocketClose depends on that.
void TransportProtocol::queueTask(int queue, std::function<void()> callback) {
    auto connection = connection_.lock();
    if (!connection) {
        if (Log::isDebugEnabled()) Log::debug("No connection record; a task of {} is dropped", uuid_);
        return;
    }
    try {
        addTask(queue, std::make_shared<ConnectionTaskWrapper>(connection, std::move(callback)));
    } catch (const common::RejectedExecutionException&) {
        // The process is ending and the shared executor has stopped: nothing runs any more.
        if (Log::isDebugEnabled()) Log::debug("The executor is shut down; a task of {} is dropped", uuid_);
    }
}

void TransportProtocol::onSocketConnect(const std::shared_ptr<nio::SocketConnection>& socket) {
    // The socket and addresses are stored first because the hook, the events and the error path
    // below use them.
    socketConnection_ = socket;
    remoteHost_ = socket->getRemoteAddress().host;
    remotePort_ = socket->getRemoteAddress().port;
    localAddress_ = socket->getLocalAddress();
    // A weak reference, so a future that somebody keeps does not keep the transport alive.
    connectFuture_->attach(weak_from_this());
    try {
        if (Log::isInfoEnabled())
            Log::info("Connnection created {} on interface {}", socket->getRemoteAddress().toString(),
                      socket->getLocalAddress().toString());
        if (auto* idle = socket->getIdleStates()) idle->registerListener(shared_from_this());
        onConnected();
        // The onConnected hook may already have sent the identification; appending to the line and
        // sending it again would break the exchange.
        if (localIdentificationSent_.load()) return;
        {
            auto event = transportEvent(*this, common::EventCodes::EVENT_CONNECTED, true);
            event->addAttribute("OP_STARTED", started_);
            event->addAttribute("OP_FINISHED", std::chrono::system_clock::now());
            common::EventServiceImplementation::getInstance().fireEvent(event);
        }
        {
            std::lock_guard<std::recursive_mutex> lock(lock_);
            // Completes the prefix "SSH-2.0-": comments of "Demo_1" give "SSH-2.0-Demo_1" and CR
            // LF. As this appends, it must run once per transport. The lock is needed because
            // other threads read the line.
            localIdentification_ += context_->getSoftwareVersionComments() + "\r\n";
        }
        sendLocalIdentification();
    } catch (...) {
        // (Memory or threads running out.) The connect learns it now, and the socket is released.
        recordFailure(std::current_exception());
        if (Log::isInfoEnabled()) Log::info("Failed to start the connection to {}", remoteHost_, std::current_exception());
        kill();
    }
}

// The state decides who reads the bytes: the line reader before the binary protocol, the packet
// loop after it. Once disconnected, the buffer is left unread.
bool TransportProtocol::onSocketRead(common::ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::trace("Processing APPLICATION READ data");
    try {
        switch (transportState_.load()) {
            case IDENTIFICATION:
                negotiateProtocol(buffer);
                return false;
            case KEY_EXCHANGE:
            case CONNECTED:
                return processBinaryPackets(buffer);
            default:
                return false;
        }
    } catch (...) {
        auto e = std::current_exception();
        // Recorded before the socket is closed, so that the close finds the real cause and not
        // just a lost connection.
        recordFailure(e);
        if (Log::isInfoEnabled()) Log::info("Read error from {} {}", remoteHost_, common::errorMessage(e).value_or("null"));
        if (Log::isDebugEnabled()) Log::debug("Connection closed on socket read", e);
        if (auto socket = socketConnection()) socket->closeConnection(true);
        return false;
    }
}

// Tells three cases apart: a full identification came but the connection was not ready, nothing
// came at all, or other text came, which is quoted up to a limit. onSocketClose calls it with
// lock_ held.
std::string TransportProtocol::closedBeforeReady() const {
    const std::string where = "The connection to " + remoteHost_ + ":" + std::to_string(remotePort_);
    if (remoteIdentification_.complete()) return where + " was closed before it was ready";
    if (!remoteIdentification_.receivedAny()) return where + " was closed before the server sent an SSH identification";
    // Something answered, but not an SSH server (a web server, a mail server, a proxy's page).
    return where + " was closed without an SSH identification: the peer sent \"" +
           common::text::peerText(IdentificationReader::printable(remoteIdentification_.otherText()), 160) +
           "\", which is not an SSH server's";
}

void TransportProtocol::onSocketClose() {
    std::shared_ptr<Service> service;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // Both kill() and the socket's own close event lead here, possibly on two threads; the
        // exchange lets the first one through and turns the others away.
        if (closed_.exchange(true)) return;
        // If a disconnect was already under way its start time is kept; otherwise the close starts
        // now.
        if (!disconnectStarted_.exchange(true)) disconnectStartedAt_ = common::datetime::currentTimeMillis();
        transportState_ = DISCONNECTED;
    }
    // Not logged under the lock: a log line may take a connection log's lock, whose owner reads
    // this transport's identification under it.
    if (Log::isInfoEnabled()) Log::info("Connection closed {}", remoteHost_);
    if (Log::isDebugEnabled()) Log::debug("Performing internal disconnect {}", uuid_);
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        disconnectFuture_.done(true);
        // A connect still waiting learns now that the connection is gone, not at its time-out.
        if (!connectFuture_->isDone()) {
            if (!connectFuture_->getLastError())
                connectFuture_->setLastError(std::make_exception_ptr(common::IOException(
                    closeReason_.empty() ? closedBeforeReady() : closeReason_)));
            connectFuture_->done(false);
        }
        service = getActiveService();
    }
    // Outside the lock: the idle pass calls into this transport with the manager's state in hand.
    if (auto socket = socketConnection())
        if (auto* idle = socket->getIdleStates()) idle->remove(this);
    if (service) {
        if (Log::isDebugEnabled()) Log::debug("Stopping the active service");
        // A service that fails to stop must not prevent the clean-up below, so its error goes no
        // further.
        common::swallowErrors("TransportProtocol.stop", [&] { service->stop(); });
    }
    if (Log::isDebugEnabled()) {
        Log::debug("Logging off user");
        Log::debug("Submitting transport cleanup to executor service");
    }
    // The task holds this reference, so the transport outlives the socket that is letting go of
    // it.
    auto self = shared_from_this();
    try {
        queueTask(eventsQueue(), [self] {
            // The clean-up runs once per process at a time, as every transport's does.
            static std::mutex cleanupLock;
            std::lock_guard<std::mutex> lock(cleanupLock);
            auto connection = self->connection_.lock();
            // The record may have gone between queuing and running, so it is looked up again.
            if (!connection) return;
            self->cleanupOperations(std::make_shared<ConnectionTaskWrapper>(connection, [self] { self->finishClose(); }));
        });
    } catch (...) {
        // No task could be queued (memory or threads ran out): the clean-up runs here, or the
        // connection record would stay registered for ever.
        if (Log::isDebugEnabled()) Log::debug("The clean-up of {} runs on the closing thread", uuid_, std::current_exception());
        common::swallowErrors("TransportProtocol.cleanup", [&] { finishClose(); });
    }
}

void TransportProtocol::finishClose() {
    // The event comes before the hooks, while the connection record can still be attached to it;
    // the hooks may take that record away.
    auto event = transportEvent(*this, common::EventCodes::EVENT_DISCONNECTED, true);
    // The stored milliseconds count from the system clock's epoch: 1500 becomes a time point 1.5
    // seconds after it.
    event->addAttribute("OP_STARTED", std::chrono::system_clock::time_point(
                                           std::chrono::milliseconds(disconnectStartedAt_.load())));
    event->addAttribute("OP_FINISHED", std::chrono::system_clock::now());
    common::EventServiceImplementation::getInstance().fireEvent(event);
    disconnected();
    onDisconnected();
    // Nothing reaches the service any more; dropping it ends its reference to us.
    setActiveService(nullptr);
}

void TransportProtocol::kill() {
    if (auto socket = socketConnection()) common::swallowErrors("TransportProtocol.kill", [&] { socket->closeConnection(true); });
    // Called directly as well, so the close handling also runs when there is no socket any more or
    // closing it failed. If closing has already led there, this second call returns at once.
    onSocketClose();
}

// Empty until the peer's line has been accepted, so a half-read or refused line is not shown as an
// identification.
std::string TransportProtocol::getRemoteIdentification() const {
    std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(lock_));
    if (!remoteIdentificationAccepted_.load()) return {};
    return common::text::trim(remoteIdentification_.line());
}

std::string TransportProtocol::getLocalIdentification() const {
    std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(lock_));
    // Before onSocketConnect has completed the line, this is the bare prefix.
    return localIdentification_;
}

std::string TransportProtocol::getRemoteIdentificationLine() const {
    std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(lock_));
    if (!remoteIdentificationAccepted_.load()) return {};
    // The exchange hash needs the peer's exact bytes, so a trailing space stays here although
    // getRemoteIdentification trims it. Using the trimmed text would give a different hash from
    // the server's.
    return IdentificationReader::withoutLineEnd(remoteIdentification_.line());
}

std::string TransportProtocol::getLocalIdentificationLine() const {
    return IdentificationReader::withoutLineEnd(getLocalIdentification());
}

// Returns a view, not a copy: the lock covers making the span, not reading through it later. The
// span must not outlive the transport or a change of the stored identifier.
std::span<const std::uint8_t> TransportProtocol::getSessionIdentifier() const {
    std::lock_guard<std::mutex> lock(kexStateLock_);
    return sessionIdentifier_;
}

std::vector<std::uint8_t> TransportProtocol::getLocalKexInit() const {
    // This payload belongs to the sending side and so has sendLock_ as its guard, unlike the
    // peer's below. Both come back as copies and are empty once completeKeyExchange has cleared
    // them.
    std::lock_guard<std::recursive_mutex> lock(sendLock_);
    return localKexInit_;
}

std::vector<std::uint8_t> TransportProtocol::getRemoteKexInit() const {
    std::lock_guard<std::mutex> lock(kexStateLock_);
    return remoteKexInit_;
}

std::shared_ptr<common::SshPublicKey> TransportProtocol::getHostKey() const {
    std::lock_guard<std::mutex> lock(kexStateLock_);
    return hostKey_;
}

void TransportProtocol::setHostKey(std::shared_ptr<common::SshPublicKey> key) {
    std::lock_guard<std::mutex> lock(kexStateLock_);
    hostKey_ = std::move(key);
}

NegotiatedAlgorithms TransportProtocol::getNegotiatedAlgorithms() const {
    std::lock_guard<std::mutex> lock(kexStateLock_);
    return negotiated_;
}

std::shared_ptr<SshKeyExchange> TransportProtocol::getKeyExchange() const {
    // The returned pointer keeps the method alive for the caller even if the transport drops or
    // replaces it meanwhile.
    std::lock_guard<std::mutex> lock(kexStateLock_);
    return keyExchange_;
}

std::shared_ptr<Service> TransportProtocol::getActiveService() const {
    std::lock_guard<std::mutex> lock(serviceLock_);
    return activeService_;
}

void TransportProtocol::setActiveService(std::shared_ptr<Service> service) {
    std::lock_guard<std::mutex> lock(serviceLock_);
    // If this was the last reference to the old service, its destructor runs here with
    // serviceLock_ held, so it must not ask the transport for the active service: the mutex is not
    // recursive.
    activeService_ = std::move(service);
}

std::vector<std::uint8_t> TransportProtocol::getBytes(const std::string& charset) {
    // Checked first so that an unknown charset gives this message and not whatever the encoder
    // would do. In UTF-8 the name takes 12 bytes, one per character.
    if (!common::isKnownCharset(charset)) throw common::IllegalStateException("System does not support " + charset);
    const std::string bytes = common::encodeCharset("ssh-userauth", charset);
    return {bytes.begin(), bytes.end()};
}

}  // namespace quorlin::ssh
