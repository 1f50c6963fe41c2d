// The client's connection service: it registers the authenticated connection and decides which
// channels the server may open toward the client (the client context's channel factory).
#pragma once

#include <memory>
#include <string>

#include "ssh/connection/ConnectionProtocol.h"

namespace quorlin::client {

class SshClientContext;
class TransportProtocolClient;

// Channels the server may open: the forwarded ones (whose open this client refuses, since it never
// requests a forwarding: "Remote forwarding not available"); any other type is not supported
// unless a subclass supplies it.
class DefaultClientChannelFactory {
public:
    virtual ~DefaultClientChannelFactory() = default;
    std::shared_ptr<ssh::ChannelNG> createChannel(const std::string& channelType,
                                                  const std::shared_ptr<ssh::Connection>& connection);

protected:
    // Types the factory does not know: UnsupportedChannelException "%s is not a supported channel type".
    virtual std::shared_ptr<ssh::ChannelNG> onCreateChannel(const std::string& channelType,
                                                            const std::shared_ptr<ssh::Connection>& connection);
};

class ConnectionProtocolClient : public ssh::ConnectionProtocol {
public:
    ConnectionProtocolClient(std::shared_ptr<TransportProtocolClient> transport, std::string username);

    SshClientContext& getClientContext() const;

protected:
    void onStart() override;
    std::shared_ptr<ssh::ChannelNG> createChannel(const std::string& channelType,
                                                  const std::shared_ptr<ssh::Connection>& connection) override;
    std::shared_ptr<ssh::GlobalRequestHandler> getContextGlobalRequestHandler(const std::string& name) override;

private:
    const std::shared_ptr<TransportProtocolClient> clientTransport_;
};

}  // namespace quorlin::client
