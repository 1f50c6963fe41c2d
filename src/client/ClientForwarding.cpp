/*
 * Gives a forwarding manager a new instance of each of the client's four providers, the two local
 * factories first and the two remote request handlers after them.
 */
#include "client/ClientForwarding.h"

namespace quorlin::client {

void registerForwardingProviders(ssh::ForwardingManager& manager) {
    manager.addForwardingFactory(std::make_shared<LocalClientForwardingFactory>());
    manager.addForwardingFactory(std::make_shared<UnixDomainSocketClientForwardingFactory>());
    manager.addRemoteForwardRequestHandler(std::make_shared<DefaultRemoteForwardRequestHandler>());
    manager.addRemoteForwardRequestHandler(std::make_shared<UnixDomainSocketRemoteForwardRequestHandler>());
}

}  // namespace quorlin::client
