/*
 * Holds the live connections by transport UUID and binds a connection, with its log, to the thread
 * working for it. A record enters in registerTransport(), receives its service in
 * registerConnection(), which also completes the authentication future, and leaves in
 * unregisterTransport(). One mutex guards that table; another, shared by all managers of the
 * process, guards their names.
 */
#include "ssh/connection/ConnectionManager.h"

#include <cstdio>

#include "common/logger/DefaultLoggerContext.h"
#include "ssh/SshContext.h"
#include "ssh/connection/Connection.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/transport/TransportProtocol.h"
#include "nio/SocketConnection.h"

namespace quorlin::ssh {

using common::Log;

namespace {
// Lock and table are allocated once and not deleted, so a manager destroyed during program exit
// still finds both.
std::mutex& tableLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
std::map<std::string, ConnectionManager*>& managerTable() {
    static auto* table = new std::map<std::string, ConnectionManager*>();
    return *table;
}
// One slot per thread, shared by all managers; it keeps the record alive while bound.
thread_local std::shared_ptr<common::SshConnection> currentConnection;

const std::string& claimName(const std::string& name, ConnectionManager* manager) {
    std::lock_guard<std::mutex> lock(tableLock());
    // Check and entry share one lock, so two managers cannot claim the same name. A duplicate
    // throws while name_ is being initialized; the destructor then does not run, and the first
    // manager's entry stays.
    if (managerTable().count(name))
        throw common::IllegalArgumentException("There is already a connection manager registered named " + name);
    managerTable()[name] = manager;
    return name;
}
}  // namespace

ConnectionManager::ConnectionManager()
    : ConnectionManager("client", ConnectionLoggingContext::parseLevel(
                                      Log::getDefaultContext().getProperty("mirvane.log.connection.level", "NONE"))) {}

ConnectionManager::ConnectionManager(std::string name, common::Log::Level level)
    : name_(claimName(name, this)), loggingContext_(std::make_shared<ConnectionLoggingContext>(level, *this)) {}

ConnectionManager::~ConnectionManager() {
    std::lock_guard<std::mutex> lock(tableLock());
    auto it = managerTable().find(name_);
    if (it != managerTable().end() && it->second == this) managerTable().erase(it);
}

std::shared_ptr<Connection> ConnectionManager::registerTransport(const std::shared_ptr<TransportProtocol>& transport,
                                                                 SshContext& context) {
    std::lock_guard<std::mutex> lock(lock_);
    auto connection = std::make_shared<Connection>(transport, *this);
    // Addresses come before open() below, because the log filters and the file name read them.
    connection->setAddresses(transport->getRemoteSocketAddress(), transport->getLocalSocketAddress());
    if (auto listener = context.getConnectionListener()) connection->addEventListener(listener);
    active_[connection->getUUID()] = connection;
    if (Log::isDebugEnabled())
        Log::debug("There {} now {} active connections on {} connection manager", active_.size() < 2 ? "is" : "are",
                   active_.size(), name_);
    try {
        // A log file that cannot be opened does not stop the registration: the record is already
        // in the table and is returned.
        loggingContext_->open(*connection);
    } catch (const common::IOException&) {
        common::printErrorChain(std::current_exception());
    }
    return connection;
}

std::shared_ptr<Connection> ConnectionManager::registerConnection(const std::shared_ptr<ConnectionProtocol>& protocol) {
    const std::string transportId = protocol->getSessionIdentifier();
    std::lock_guard<std::mutex> lock(lock_);
    if (Log::isDebugEnabled()) Log::debug("Connection {} is now authenticated", transportId);
    auto it = active_.find(transportId);
    if (it == active_.end())
        throw common::IllegalArgumentException(std::string("Cannot set connection instance on non-existent transport!"));
    // Stored before the future completes, so a waiter woken by done(true) finds the service in the
    // record.
    it->second->setConnectionProtocol(protocol);
    if (Log::isDebugEnabled()) Log::debug("Notifying future that authentication is complete");
    it->second->getAuthenticatedFuture().done(true);
    return it->second;
}

void ConnectionManager::unregisterTransport(const TransportProtocol& transport) {
    // Declared outside the locked block, so if this is the last reference, the record and its hold
    // on the transport go after the unlock.
    std::shared_ptr<Connection> removed;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = active_.find(transport.getUUID());
        if (it == active_.end()) return;
        removed = std::move(it->second);
        active_.erase(it);
        removed->close();
        loggingContext_->close(*removed);
    }
}

void ConnectionManager::setupConnection(const std::shared_ptr<common::SshConnection>& connection) {
    // The logging context finds its file through this variable. Log receives a plain pointer, so
    // the thread must call clearConnection() before the manager is destroyed.
    currentConnection = connection;
    Log::setupCurrentContext(loggingContext_.get());
}

void ConnectionManager::clearConnection() {
    // Empties the slot instead of restoring an earlier connection, so setup and clear pairs do not
    // nest.
    currentConnection.reset();
    Log::clearCurrentContext();
}

// Must work without lock_: registerTransport() logs while holding it, and that log call can come
// back here through currentLog().
std::shared_ptr<common::SshConnection> ConnectionManager::getCurrentConnection() { return currentConnection; }

std::size_t ConnectionManager::activeConnectionCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return active_.size();
}

}  // namespace quorlin::ssh
