// The forwarding registry of a client context: its forwarding factories and remote-forward
// request handlers, and the lookup of the remote forwardings recorded on a connection (a list of
// ForwardingHandle kept in the connection's properties under the REMOTE forwarding key).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/policy/ForwardingRequest.h"

namespace quorlin::ssh {

class ConnectionProtocol;

// One remote forwarding of a connection: the address and port (or socket path) the server
// listens on for it.
struct ForwardingHandle {
    std::string bindAddress;
    int bindPort = 0;
    std::string socketPath;
};

// Makes the local side of a forwarding (providers of the client context).
class ForwardingFactory {
public:
    virtual ~ForwardingFactory() = default;
};

// Answers the server's side of a remote forwarding request (providers of the client context).
class RemoteForwardRequestHandler {
public:
    virtual ~RemoteForwardRequestHandler() = default;
};

class ForwardingManager {
public:
    // The factory added last comes first.
    void addForwardingFactory(std::shared_ptr<ForwardingFactory> factory);
    void addRemoteForwardRequestHandler(std::shared_ptr<RemoteForwardRequestHandler> handler);
    std::vector<std::shared_ptr<ForwardingFactory>> getForwardingFactories() const;
    std::vector<std::shared_ptr<RemoteForwardRequestHandler>> getRemoteForwardRequestHandlers() const;

    // The remote forwardings recorded on the protocol's connection (a copy; empty when none).
    std::vector<ForwardingHandle> getRemoteBinds(const ConnectionProtocol& protocol) const;
    // The forwardings of a type recorded on the protocol's connection. std::bad_any_cast when the
    // property holds something else.
    static std::vector<ForwardingHandle> attached(common::ForwardingRequest::ForwardingType type,
                                                  const ConnectionProtocol& protocol);

private:
    std::deque<std::shared_ptr<ForwardingFactory>> forwardingFactories_;
    mutable std::mutex handlersLock_;
    std::vector<std::shared_ptr<RemoteForwardRequestHandler>> remoteForwardRequestHandlers_;
};

}  // namespace quorlin::ssh
