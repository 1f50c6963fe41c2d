/*
 * Keeps the registered forwarding factories and request handlers, and reads a connection's
 * recorded forwardings from its property map by forwarding type. The getters return copies, so a
 * caller's list stays unchanged by later additions.
 */
#include "ssh/connection/ForwardingManager.h"

#include <any>

#include "ssh/connection/Connection.h"
#include "ssh/connection/ConnectionProtocol.h"

namespace quorlin::ssh {

void ForwardingManager::addForwardingFactory(std::shared_ptr<ForwardingFactory> factory) {
    forwardingFactories_.push_front(std::move(factory));
}

void ForwardingManager::addRemoteForwardRequestHandler(std::shared_ptr<RemoteForwardRequestHandler> handler) {
    std::lock_guard<std::mutex> g(handlersLock_);
    remoteForwardRequestHandlers_.push_back(std::move(handler));
}

std::vector<std::shared_ptr<ForwardingFactory>> ForwardingManager::getForwardingFactories() const {
    return {forwardingFactories_.begin(), forwardingFactories_.end()};
}

std::vector<std::shared_ptr<RemoteForwardRequestHandler>> ForwardingManager::getRemoteForwardRequestHandlers() const {
    // The lock covers the copy, so callers can iterate the result without holding handlersLock_
    // while others add handlers.
    std::lock_guard<std::mutex> g(handlersLock_);
    return remoteForwardRequestHandlers_;
}

std::vector<ForwardingHandle> ForwardingManager::getRemoteBinds(const ConnectionProtocol& protocol) const {
    return attached(common::ForwardingRequest::ForwardingType::REMOTE, protocol);
}

std::vector<ForwardingHandle> ForwardingManager::attached(common::ForwardingRequest::ForwardingType type,
                                                          const ConnectionProtocol& protocol) {
    // A protocol that no longer has its connection yields an empty list, the same answer as a
    // connection with nothing recorded.
    auto connection = protocol.getConnectionRecord();
    if (!connection) return {};
    const std::any value = connection->getProperty(common::ForwardingRequest::key(type));
    if (!value.has_value()) return {};
    // The cast must name the exact stored vector type. It only refers into the local value, so the
    // return copies the list out.
    return std::any_cast<const std::vector<ForwardingHandle>&>(value);
}

}  // namespace quorlin::ssh
