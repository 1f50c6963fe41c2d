// The client side of the transport: it registers the connection when the socket connects, starts
// the negotiated key exchange, checks the server's host key and signature at the end of every
// exchange, requests "ssh-userauth" after the first, and switches to that service when the
// server accepts it.
#pragma once

#include <memory>
#include <string>

#include "ssh/transport/TransportProtocol.h"

namespace quorlin::client {

class AuthenticationProtocolClient;
class SshClientContext;

class TransportProtocolClient : public ssh::TransportProtocol {
public:
    TransportProtocolClient(std::shared_ptr<SshClientContext> context, std::shared_ptr<nio::ConnectRequestFuture> future);

    std::string getName() override { return "transport-client"; }
    SshClientContext& getClientContext() const { return *clientContext_; }

    // Requests the service from the server; it becomes the active service once accepted.
    void startService(std::shared_ptr<ssh::Service> service);
    // The user name of this connection: the context's when the transport was made, so a later
    // client on the same context cannot change it.
    const std::string& getUsername() const { return username_; }
    // This connection's authentication service (while it lives), made at the first key exchange.
    std::shared_ptr<AuthenticationProtocolClient> getAuthenticationClient() const;
    void setAuthenticationClient(const std::shared_ptr<AuthenticationProtocolClient>& authentication);
    // The name the host-key verification is asked with: the host, or "[host]:port" for ports
    // other than 22 (unless "mirvane.knownHosts.disablePortValidate" is true).
    std::string verificationName() const;
    // Queues the disconnected notification of the state listeners.
    void disconnected() override;

protected:
    void onConnected() override;
    bool processTransportMessage(int messageId, std::span<const std::uint8_t> payload) override;
    void initializeKeyExchange(ssh::SshKeyExchange& keyExchange, bool firstPacketFollows, bool guessedRight) override;
    void completeKeyExchange(ssh::SshKeyExchange& keyExchange) override;
    void onDisconnected() override;

private:
    // Decodes K_S and checks it: the negotiated type, unchanged at a re-key, a valid signature over
    // H in the negotiated algorithm, and the verifier's consent. Raises SshException otherwise.
    void checkHostKey(ssh::SshKeyExchange& keyExchange);
    void notifyStateListeners(int state);

    const std::shared_ptr<SshClientContext> clientContext_;
    const std::string username_;
    mutable std::mutex serviceLock_;
    std::shared_ptr<ssh::Service> pendingService_;
    std::weak_ptr<AuthenticationProtocolClient> authenticationClient_;
};

}  // namespace quorlin::client
