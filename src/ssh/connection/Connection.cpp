/*
 * Keeps the changeable state of a live connection behind one mutex and passes questions about the
 * host key, identification and futures on to the transport. Events go to a copy of the listener
 * list, whose first entry is the record's own listener, the one that fails the authentication
 * future on an early disconnect. Ending takes two separate steps: disconnect() asks the transport
 * to finish and waits, while close() empties the record when the manager removes it. The addresses
 * are read and written without the mutex, so setAddresses() belongs before the record is shared
 * between threads.
 */
#include "ssh/connection/Connection.h"

#include "common/events/EventCodes.h"
#include "common/logger/Log.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/connection/ConnectionManager.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::ssh {

using common::Log;

void AuthenticatedFuture::done(bool success) {
    if (Log::isDebugEnabled()) Log::debug(success ? "Authenticated connection {}" : "Authentication failed {}", transportId_);
    common::AbstractRequestFuture::done(success);
}

namespace {
// The record's own listener: a connection lost before authentication fails its future.
class OwnListener : public common::EventListener {
public:
    explicit OwnListener(AuthenticatedFuture& future) : future_(future) {}
    void processEvent(const common::EventPtr& event) override {
        // The isDone() test keeps an earlier result: a disconnect after a successful login leaves
        // the future at success.
        if (event->getId() == common::EventCodes::EVENT_DISCONNECTED && !future_.isDone()) future_.done(false);
    }

private:
    AuthenticatedFuture& future_;
};
}  // namespace

// transport_ is declared first and so initialized first. The later initializers must read the
// member, since the parameter has been moved from and is null by then.
Connection::Connection(std::shared_ptr<TransportProtocol> transport, ConnectionManager& manager)
    : transport_(std::move(transport)),
      manager_(manager),
      uuid_(transport_->getUUID()),
      started_(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now())) {
    listeners_.push_back(std::make_shared<OwnListener>(transport_->getAuthenticatedFuture()));
}

std::shared_ptr<ConnectionProtocol> Connection::getConnectionProtocol() const {
    std::lock_guard<std::mutex> lock(lock_);
    return connectionProtocol_;
}

void Connection::setConnectionProtocol(std::shared_ptr<ConnectionProtocol> protocol) {
    std::lock_guard<std::mutex> lock(lock_);
    connectionProtocol_ = std::move(protocol);
}

std::optional<std::string> Connection::getUsername() const {
    std::lock_guard<std::mutex> lock(lock_);
    return username_;
}

void Connection::setUsername(std::string name) {
    std::lock_guard<std::mutex> lock(lock_);
    username_ = std::move(name);
}

SshContext& Connection::getContext() const { return transport_->getSshContext(); }

void Connection::setAddresses(nio::InetSocketAddress remote, nio::InetSocketAddress local) {
    remoteAddress_ = std::move(remote);
    localAddress_ = std::move(local);
}

std::string Connection::getRemoteIdentification() const { return transport_->getRemoteIdentification(); }

std::shared_ptr<common::SshPublicKey> Connection::getHostKey() const { return transport_->getHostKey(); }

AuthenticatedFuture& Connection::getAuthenticatedFuture() const { return transport_->getAuthenticatedFuture(); }

DisconnectRequestFuture& Connection::getDisconnectFuture() const { return transport_->getDisconnectFuture(); }

bool Connection::isDisconnected() const { return getDisconnectFuture().isDone(); }

std::any Connection::getProperty(const std::string& key) const {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = properties_.find(key);
    // Returns a copy, so the caller can use it without the lock while another thread replaces the
    // entry.
    return it == properties_.end() ? std::any() : it->second;
}

void Connection::setProperty(const std::string& key, std::any value) {
    std::lock_guard<std::mutex> lock(lock_);
    properties_[key] = std::move(value);
}

void Connection::addEventListener(std::shared_ptr<common::EventListener> listener) {
    std::lock_guard<std::mutex> lock(lock_);
    listeners_.push_back(std::move(listener));
}

void Connection::fireEvent(const common::EventPtr& event) {
    std::vector<std::shared_ptr<common::EventListener>> copy;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // lock_ is not recursive: calling listeners outside it lets them add listeners or set
        // properties on this record. The copied pointers keep a listener alive if close() runs
        // meanwhile, and one added during delivery first gets the next event.
        copy = listeners_;
    }
    for (auto& listener : copy) {
        try {
            listener->processEvent(event);
        } catch (...) {
            Log::warn("Caught exception from event listener", std::current_exception());
        }
    }
}

common::SshConnectionManager& Connection::getConnectionManager() { return manager_; }

void Connection::disconnect(const std::string& text) {
    // isClosed() has released lock_ before the wait below starts, so the manager can close the
    // record while this thread still waits.
    if (isClosed()) return;
    transport_->disconnect(DisconnectReasons::BY_APPLICATION, text);
    // A peer that reads nothing keeps the DISCONNECT from leaving: the socket is closed anyway.
    if (!getDisconnectFuture().waitFor(60000).isDone()) transport_->kill();
}

void Connection::close() {
    std::shared_ptr<ConnectionProtocol> protocol;
    std::vector<std::shared_ptr<common::EventListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The flag changes in the same locked section as the swaps, so a caller who sees
        // isClosed() return true no longer finds the old service.
        closed_ = true;
        listeners.swap(listeners_);
        protocol.swap(connectionProtocol_);
    }
    // Dropped outside the lock: a listener or the service may refer back to the record.
}

bool Connection::isClosed() const {
    std::lock_guard<std::mutex> lock(lock_);
    return closed_;
}

}  // namespace quorlin::ssh
