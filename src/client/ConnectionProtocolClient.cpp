/*
 * Runs the connection service on the client's side. When the service starts, it registers itself
 * with the process-wide connection manager, keeps the resulting record and queues a notice to the
 * client context's state listeners. Channel creation and the lookup of global request handlers are
 * passed on to the client context, so both are decided per context.
 */
#include "client/ConnectionProtocolClient.h"

#include "client/ClientForwarding.h"

#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/ssh/ChannelOpenException.h"
#include "ssh/connection/ConnectionTaskWrapper.h"

namespace quorlin::client {

std::shared_ptr<ssh::ChannelNG> DefaultClientChannelFactory::createChannel(const std::string& channelType,
                                                                           const std::shared_ptr<ssh::Connection>& connection) {
    if (channelType == "forwarded-tcpip") return std::make_shared<RemoteForwardingClientChannel>(connection);
    if (channelType == "forwarded-streamlocal@openssh.com")
        return std::make_shared<UnixDomainSocketRemoteForwardingClientChannel>(connection);
    // The two forwarded types never reach this hook, so a subclass can add types but not replace
    // those two.
    return onCreateChannel(channelType, connection);
}

std::shared_ptr<ssh::ChannelNG> DefaultClientChannelFactory::onCreateChannel(const std::string& channelType,
                                                                             const std::shared_ptr<ssh::Connection>&) {
    throw common::UnsupportedChannelException(channelType + " is not a supported channel type");
}

// The base is initialised before the member, so it must copy transport; moving it there would
// leave clientTransport_ null.
ConnectionProtocolClient::ConnectionProtocolClient(std::shared_ptr<TransportProtocolClient> transport, std::string username)
    : ssh::ConnectionProtocol(transport, std::move(username)), clientTransport_(std::move(transport)) {}

SshClientContext& ConnectionProtocolClient::getClientContext() const { return clientTransport_->getClientContext(); }

void ConnectionProtocolClient::onStart() {
    auto connection = SshClientContext::connectionManager().registerConnection(
        std::static_pointer_cast<ssh::ConnectionProtocol>(shared_from_this()));
    setConnectionRecord(connection);
    auto listeners = getClientContext().getStateListeners();
    if (listeners.empty()) return;
    // The task owns copies of the listener list and the connection pointer, so listeners added
    // later miss this event and the connection stays alive until the task has run.
    addTask(eventsQueue(), std::make_shared<ssh::ConnectionTaskWrapper>(connection, [listeners, connection] {
                for (auto& l : listeners) l->stateChanged(ClientStateListener::State::CONNECTION_STARTED, connection);
            }));
}

std::shared_ptr<ssh::GlobalRequestHandler> ConnectionProtocolClient::getContextGlobalRequestHandler(const std::string& name) {
    return getClientContext().getGlobalRequestHandler(name);
}

std::shared_ptr<ssh::ChannelNG> ConnectionProtocolClient::createChannel(const std::string& channelType,
                                                                        const std::shared_ptr<ssh::Connection>& connection) {
    return getClientContext().getChannelFactory().createChannel(channelType, connection);
}

}  // namespace quorlin::client
