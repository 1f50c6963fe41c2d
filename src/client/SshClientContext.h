// The configuration of an SSH client endpoint: an SshContext at a security level with the
// client's key exchanges, host-key verification, user name and channel factory, overridden from
// the settings file ("ssh.cfg", or the name in "mirvane.configName"). It makes the client
// transport of each connection the engine opens with it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ssh/HostKeyVerification.h"
#include "common/ssh/components/SecurityLevel.h"
#include "ssh/SshContext.h"
#include "ssh/connection/ConnectionManager.h"
#include "ssh/connection/ForwardingManager.h"
#include "ssh/connection/GlobalRequestHandler.h"

namespace quorlin::common {
class ComponentManager;
class VerovadiConfiguration;
}  // namespace quorlin::common

namespace quorlin::nio {
class SshEngine;
}

namespace quorlin::ssh {
class Connection;
}

namespace quorlin::client {

class AuthenticationProtocolClient;
class ClientAuthenticator;
class DefaultClientChannelFactory;
class KeyExchangeSelfTests;
class TransportProtocolClient;

// Told of the milestones of the context's connections.
class ClientStateListener {
public:
    enum class State { CONNECTED, AUTHENTICATION_STARTED, AUTHENTICATION_FAILED, CONNECTION_STARTED, DISCONNECTED };
    virtual ~ClientStateListener() = default;
    virtual void stateChanged(State state, const std::shared_ptr<ssh::Connection>& connection) = 0;
};

// Answers a global request the server sends (none is registered by the library).
using GlobalRequestHandler = ssh::GlobalRequestHandler;

class SshClientContext : public ssh::SshContext, public std::enable_shared_from_this<SshClientContext> {
public:
    // The process-wide engine (started on first use; IOException "Failed to start SSH engine").
    explicit SshClientContext(common::SecurityLevel level = common::SecurityLevel::WEAK);
    SshClientContext(std::shared_ptr<nio::SshEngine> engine, common::SecurityLevel level);
    SshClientContext(std::shared_ptr<nio::SshEngine> engine, common::ComponentManager& manager,
                     common::SecurityLevel level);
    // Takes its key exchanges from the given self-test run instead of the process's (the process's
    // run is started by the first context, and the contexts made while it runs wait for it only
    // when their key exchanges are first read).
    SshClientContext(std::shared_ptr<nio::SshEngine> engine, common::ComponentManager& manager,
                     common::SecurityLevel level, std::shared_ptr<KeyExchangeSelfTests> keyExchanges);
    ~SshClientContext() override;

    // The registry every client connection of the process is kept in ("client").
    static ssh::ConnectionManager& connectionManager();
    // The settings file name: the system property "mirvane.configName", else "ssh.cfg".
    static std::string getConfigName();

    // Applies the settings of the file (global section, then "mirvane." system properties).
    void configureContext(common::VerovadiConfiguration& configuration);

    std::shared_ptr<nio::ProtocolEngine> createEngine(const std::shared_ptr<nio::ConnectRequestFuture>& future) override;
    std::string getSupportedPublicKeys() override;
    void keysExchanged(ssh::TransportProtocol& transport, bool first) override;
    ssh::ConnectionManager& getConnectionManager() override { return connectionManager(); }
    std::shared_ptr<GlobalRequestHandler> getGlobalRequestHandler(const std::string& name) const;
    void addGlobalRequestHandler(const std::string& name, std::shared_ptr<GlobalRequestHandler> handler);

    const std::shared_ptr<nio::SshEngine>& getEngine() const { return engine_; }
    const std::shared_ptr<common::HostKeyVerification>& getHostKeyVerification() const { return hostKeyVerification_; }
    void setHostKeyVerification(std::shared_ptr<common::HostKeyVerification> v) { hostKeyVerification_ = std::move(v); }
    const std::string& getUsername() const { return username_; }
    void setUsername(std::string name) { username_ = std::move(name); }
    void addStateListener(std::shared_ptr<ClientStateListener> listener);
    std::vector<std::shared_ptr<ClientStateListener>> getStateListeners() const;
    const std::vector<std::shared_ptr<ClientAuthenticator>>& getDefaultAuthenticators() const { return defaultAuthenticators_; }
    void addDefaultAuthenticator(std::shared_ptr<ClientAuthenticator> a) { defaultAuthenticators_.push_back(std::move(a)); }
    DefaultClientChannelFactory& getChannelFactory() const { return *channelFactory_; }
    void setChannelFactory(std::shared_ptr<DefaultClientChannelFactory> factory) { channelFactory_ = std::move(factory); }
    ssh::ForwardingManager& getForwardingManager() { return forwardingManager_; }
    bool isPreferKeyboardInteractiveOverPassword() const { return preferKeyboardInteractive_; }
    void setPreferKeyboardInteractiveOverPassword(bool v) { preferKeyboardInteractive_ = v; }
    // The transport made last and its authentication service (while they live).
    std::shared_ptr<TransportProtocolClient> getTransport() const { return transport_.lock(); }
    std::shared_ptr<AuthenticationProtocolClient> getAuthenticationClient() const { return authenticationClient_.lock(); }

protected:
    bool keyExchangesReady() const override;
    common::ComponentFactory<ssh::SshKeyExchange> configureKeyExchanges() override;

private:
    std::shared_ptr<nio::SshEngine> engine_;
    std::vector<std::shared_ptr<ClientAuthenticator>> defaultAuthenticators_;
    mutable std::mutex listenersLock_;
    std::vector<std::shared_ptr<ClientStateListener>> stateListeners_;
    std::shared_ptr<DefaultClientChannelFactory> channelFactory_;
    ssh::ForwardingManager forwardingManager_;
    mutable std::mutex handlersLock_;
    std::map<std::string, std::shared_ptr<GlobalRequestHandler>> globalRequestHandlers_;
    std::shared_ptr<common::HostKeyVerification> hostKeyVerification_;
    bool preferKeyboardInteractive_ = true;
    std::string username_;
    std::weak_ptr<TransportProtocolClient> transport_;
    std::weak_ptr<AuthenticationProtocolClient> authenticationClient_;
    const std::shared_ptr<KeyExchangeSelfTests> keyExchangeTests_;
};

}  // namespace quorlin::client
