// The entry object of one SSH connection: built from a builder, it connects while it is
// constructed (the connect completes once the server has answered the "none" request, so the key
// exchange and its host-key check are done) and authenticates when given keys or authenticators.
// A client closes its connection when it is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ssh/components/SshKeyPair.h"

namespace quorlin::common {
class EventListener;
class Policy;
class SshPublicKey;
}  // namespace quorlin::common

namespace quorlin::ssh {
class Connection;
}

namespace quorlin::client {

class ClientAuthenticator;
class ClientStateListener;
class SshClientContext;

class SshClient {
public:
    // Called first thing in the connect, with the context it is about to use.
    using OnConfiguration = std::function<void(SshClientContext&)>;

    class SshClientBuilder {
    public:
        static SshClientBuilder create() { return SshClientBuilder(); }

        // "host", "host:port", "[v6 address]" or "[v6 address]:port". IllegalArgumentException
        // "Address introduced as IPv6 is invalid." for a "[" without "]"; NumberFormatException
        // for a port that is not a decimal number.
        SshClientBuilder& withHost(const std::string& text);
        SshClientBuilder& withPort(int port) { port_ = port; return *this; }
        SshClientBuilder& withUsername(std::string name) { username_ = std::move(name); return *this; }
        SshClientBuilder& withSshContext(std::shared_ptr<SshClientContext> c) { context_ = std::move(c); return *this; }
        SshClientBuilder& withConnectTimeout(std::chrono::milliseconds t) { timeout_ = t; return *this; }
        SshClientBuilder& withIdentities(std::vector<common::SshKeyPair> keys);
        SshClientBuilder& withAuthenticators(std::vector<std::shared_ptr<ClientAuthenticator>> authenticators);
        SshClientBuilder& onConfigure(OnConfiguration callback) { onConfiguration_ = std::move(callback); return *this; }
        SshClientBuilder& withStateListener(std::shared_ptr<ClientStateListener> l) { stateListener_ = std::move(l); return *this; }
        SshClientBuilder& withConnectionListener(std::shared_ptr<common::EventListener> l) { connectionListener_ = std::move(l); return *this; }
        SshClientBuilder& withPolicy(std::shared_ptr<common::Policy> policy) { policies_.push_back(std::move(policy)); return *this; }

        // Connects (and authenticates when credentials were given).
        std::unique_ptr<SshClient> build();

        const std::optional<std::string>& getHost() const { return host_; }
        const std::optional<int>& getPort() const { return port_; }

    private:
        friend class SshClient;
        std::shared_ptr<SshClientContext> context_;
        std::optional<std::string> host_;
        std::optional<int> port_;
        std::optional<std::string> username_;
        std::optional<std::chrono::milliseconds> timeout_;
        std::vector<std::shared_ptr<ClientAuthenticator>> authenticators_;
        std::vector<common::SshKeyPair> identities_;
        OnConfiguration onConfiguration_;
        std::shared_ptr<ClientStateListener> stateListener_;
        std::shared_ptr<common::EventListener> connectionListener_;
        std::vector<std::shared_ptr<common::Policy>> policies_;
    };

    explicit SshClient(const SshClientBuilder& builder);
    ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // True when the authenticator completed with success within the time-out.
    bool authenticate(const std::shared_ptr<ClientAuthenticator>& authenticator, std::int64_t timeoutMs);
    bool isAuthenticated() const;
    bool isConnected() const;
    // The server's host key of the last key exchange, or null.
    std::shared_ptr<common::SshPublicKey> getHostKey() const;
    const std::shared_ptr<ssh::Connection>& getConnection() const { return connection_; }
    const std::shared_ptr<SshClientContext>& getContext() const { return context_; }
    const std::string& getHost() const { return host_; }
    int getPort() const { return port_; }

    // Disconnects "By Application" and waits (up to 60 seconds) for the socket to close; a socket
    // still open then is closed. Nothing (and no wait) when the connection is gone already, so a
    // close and the destructor wait once between them.
    void close();
    // The same.
    void disconnect();

private:
    std::shared_ptr<ssh::Connection> doConnect(const std::string& host, int port, std::int64_t timeoutMs);

    std::shared_ptr<SshClientContext> context_;
    std::string host_;
    int port_ = 22;
    // The context's user name when the client was built (the context's may change since).
    std::string username_;
    OnConfiguration onConfiguration_;
    std::shared_ptr<ssh::Connection> connection_;
};

}  // namespace quorlin::client
