// The client's forwarding pieces: the channels the server opens for a remote forwarding, and the
// forwarding providers every client context registers with its forwarding manager (they have no
// operations of their own: this client never sets up a forwarding).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ssh/connection/ForwardingManager.h"
#include "ssh/connection/SocketForwardingChannel.h"

namespace quorlin::client {

class RemoteForwardingClientChannel : public ssh::RemoteForwardingChannel {
public:
    using ssh::RemoteForwardingChannel::RemoteForwardingChannel;
};

class UnixDomainSocketRemoteForwardingClientChannel : public ssh::UnixDomainSocketRemoteForwardingChannel {
public:
    using ssh::UnixDomainSocketRemoteForwardingChannel::UnixDomainSocketRemoteForwardingChannel;
};

// Forwarding of local TCP ports and of local Unix-domain sockets.
class LocalClientForwardingFactory : public ssh::ForwardingFactory {};
class UnixDomainSocketClientForwardingFactory : public ssh::ForwardingFactory {};
// Remote TCP and remote Unix-domain-socket forwarding.
class DefaultRemoteForwardRequestHandler : public ssh::RemoteForwardRequestHandler {};
class UnixDomainSocketRemoteForwardRequestHandler : public ssh::RemoteForwardRequestHandler {};

// Registers the providers, in their list order.
void registerForwardingProviders(ssh::ForwardingManager& manager);

}  // namespace quorlin::client
