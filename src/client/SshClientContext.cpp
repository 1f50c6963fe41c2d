/*
 * Holds what client connections share: algorithm preferences, limits read from the configuration,
 * request handlers and state listeners. The constructors delegate to the last one, which sets up
 * forwarding and the registries and then lays the configuration over the defaults. For a connect,
 * createEngine supplies the transport, and after its first key exchange keysExchanged starts user
 * authentication on it. Handlers and listeners are guarded by a mutex each.
 */
#include "client/SshClientContext.h"

#include <regex>

#include "client/ClientForwarding.h"
#include "client/ConnectionProtocolClient.h"
#include "client/TransportProtocolClient.h"
#include "client/auth/AuthenticationProtocolClient.h"
#include "client/components/KeyExchangeSelfTests.h"
#include "client/components/SshKeyExchangeClient.h"
#include "common/config/VerovadiConfiguration.h"
#include "common/logger/Log.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/util/SystemProperties.h"
#include "nio/SshEngine.h"

namespace quorlin::client {

using common::Log;

namespace {

// Splits at every comma with the blanks around it; empty entries at the end are dropped.
std::vector<std::string> splitList(const std::string& value) {
    static const std::regex separator("\\s*,\\s*");
    // The -1 selects the text between the separators: "a , b,," gives "a", "b" and an empty entry,
    // which the loop then removes.
    std::vector<std::string> out(std::sregex_token_iterator(value.begin(), value.end(), separator, -1),
                                 std::sregex_token_iterator());
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

}  // namespace

ssh::ConnectionManager& SshClientContext::connectionManager() {
    // Never destroyed: transports of late connections may still reach it at exit.
    static auto* manager = new ssh::ConnectionManager();
    return *manager;
}

std::string SshClientContext::getConfigName() { return common::SystemProperties::get("mirvane.configName", "ssh.cfg"); }

SshClientContext::SshClientContext(common::SecurityLevel level) : SshClientContext(nio::SshEngine::getDefaultInstance(), level) {}

SshClientContext::SshClientContext(std::shared_ptr<nio::SshEngine> engine, common::SecurityLevel level)
    : SshClientContext(std::move(engine), common::ComponentManager::getInstance(), level) {}

SshClientContext::SshClientContext(std::shared_ptr<nio::SshEngine> engine, common::ComponentManager& manager,
                                   common::SecurityLevel level)
    : SshClientContext(std::move(engine), manager, level, KeyExchangeSelfTests::processTests(&manager)) {}

SshClientContext::SshClientContext(std::shared_ptr<nio::SshEngine> engine, common::ComponentManager& manager,
                                   common::SecurityLevel level, std::shared_ptr<KeyExchangeSelfTests> keyExchanges)
    : ssh::SshContext(manager),
      engine_(std::move(engine)),
      channelFactory_(std::make_shared<DefaultClientChannelFactory>()),
      keyExchangeTests_(std::move(keyExchanges)) {
    // Called for its effect alone: the shared manager exists before this context makes a
    // connection.
    connectionManager();
    registerForwardingProviders(forwardingManager_);
    // Must precede configureContext, which asks the supported algorithm lists to order the
    // configured names.
    configureRegistries(level);
    configureContext(*common::VerovadiConfiguration::getConfiguration(getConfigName()));
}

SshClientContext::~SshClientContext() = default;

bool SshClientContext::keyExchangesReady() const { return keyExchangeTests_->finished(); }

common::ComponentFactory<ssh::SshKeyExchange> SshClientContext::configureKeyExchanges() {
    return keyExchangeTests_->registry();
}

// Each scalar setting passes its current value as the fallback, so a key missing from the
// configuration changes nothing. This runs at the end of construction, so setters called on the
// finished context override the configuration.
void SshClientContext::configureContext(common::VerovadiConfiguration& c) {
    setSoftwareVersionComments(c.getProperty("SoftwareVersionComments", getSoftwareVersionComments()));
    setIdleConnectionTimeoutSeconds(c.getInt("IdleConnectionTimeout", getIdleConnectionTimeoutSeconds()));
    setIdleAuthenticationTimeoutSeconds(c.getInt("IdleAuthenticationTimeout", getIdleAuthenticationTimeoutSeconds()));
    setKeepAliveInterval(c.getInt("KeepAliveInterval", getKeepAliveInterval()));
    setKeepAliveDataMaxLength(c.getInt("KeepAliveDataMaxLength", getKeepAliveDataMaxLength()));
    setSendIgnorePacketOnIdle(c.getBoolean("SendIgnorePacketOnIdle", getSendIgnorePacketOnIdle()));
    setMaximumPacketLength(c.getInt("MaximumPacketLength", getMaximumPacketLength()));
    setKeyExchangeTransferLimit(c.getLong("MaxNumBytesBeforeRekey", getKeyExchangeTransferLimit()));
    setKeyExchangePacketLimit(c.getInt("MaxNumPacketsBeforeRekey", static_cast<std::int32_t>(getKeyExchangePacketLimit())));
    setMinDHGroupExchangeKeySize(c.getInt("MinDHGroupExchangeKeySize", getMinDHGroupExchangeKeySize()));
    setPreferredDHGroupExchangeKeySize(c.getInt("PreferredDHGroupExchangeKeySize", getPreferredDHGroupExchangeKeySize()));
    setMaxDHGroupExchangeKeySize(c.getInt("MaxDHGroupExchangeKeySize", getMaxDHGroupExchangeKeySize()));
    setChannelLimit(c.getInt("ChannelLimit", getChannelLimit()));
    setSHA1SignaturesSupported(c.getBoolean("SHA1SignaturesSupported", isSHA1SignaturesSupported()));
    setCompressionLevel(c.getInt("CompressionLevel", getCompressionLevel()));
    // The empty fallback marks a list that is not configured and leaves the preference as it is.
    // One configured list serves both cipher settings; the MAC list below works the same way.
    const std::string ciphers = c.getProperty("Ciphers", "");
    if (!ciphers.empty()) {
        const auto names = splitList(ciphers);
        setPreferredCipherCS(supportedCiphersCS().order(names));
        setPreferredCipherSC(supportedCiphersSC().order(names));
    }
    const std::string macs = c.getProperty("Macs", "");
    if (!macs.empty()) {
        const auto names = splitList(macs);
        setPreferredMacCS(supportedMacsCS().order(names));
        setPreferredMacSC(supportedMacsSC().order(names));
    }
    const std::string kex = c.getProperty("Kex", "");
    if (!kex.empty()) setPreferredKeyExchange(supportedKeyExchanges().order(splitList(kex)));
    const std::string compressions = c.getProperty("Compressions", "");
    if (!compressions.empty()) {
        const auto names = splitList(compressions);
        // A value of only commas, such as ",", is not empty but splits into no names; calling
        // front on that list would be undefined behaviour.
        if (names.empty()) throw common::IndexOutOfBoundsException(std::string("Index 0 out of bounds for length 0"));
        // Only the first name counts: "zlib,none" selects zlib for both settings.
        setPreferredCompressionCS(names.front());
        setPreferredCompressionSC(names.front());
    }
    setPreferKeyboardInteractiveOverPassword(c.getBoolean("PreferKeyboardInteractive", isPreferKeyboardInteractiveOverPassword()));
}

std::shared_ptr<nio::ProtocolEngine> SshClientContext::createEngine(const std::shared_ptr<nio::ConnectRequestFuture>& future) {
    // shared_from_this requires that the context is owned by a shared_ptr.
    auto transport = std::make_shared<TransportProtocolClient>(shared_from_this(), future);
    // transport_ follows the latest connect only; with several clients on one context,
    // SshClient::authenticate therefore goes through its own connection.
    transport_ = transport;
    return transport;
}

std::string SshClientContext::getSupportedPublicKeys() {
    std::vector<std::string> names;
    // Disabled algorithms are left out here, and the rest keep the order of the supported list.
    for (const auto& name : supportedPublicKeys().toArray())
        if (!getComponentManager().isDisabled(name)) names.push_back(name);
    return listPublicKeys(names);
}

void SshClientContext::keysExchanged(ssh::TransportProtocol& transport, bool first) {
    // A later key exchange renews the keys of a running connection, so authentication is not
    // started again.
    if (!first) return;
    // The cast is unchecked: it relies on the transport being one that createEngine made.
    auto& client = static_cast<TransportProtocolClient&>(transport);
    auto self = std::static_pointer_cast<TransportProtocolClient>(client.shared_from_this());
    auto authentication = std::make_shared<AuthenticationProtocolClient>(self, *this, client.getUsername());
    authentication->initialize();
    authenticationClient_ = authentication;
    // Attached before the service starts, so that SshClient::authenticate can find it through the
    // transport.
    client.setAuthenticationClient(authentication);
    client.startService(authentication);
}

std::shared_ptr<GlobalRequestHandler> SshClientContext::getGlobalRequestHandler(const std::string& name) const {
    std::lock_guard<std::mutex> lock(handlersLock_);
    auto it = globalRequestHandlers_.find(name);
    // Null tells the caller that no handler has this name. The returned shared_ptr keeps the
    // handler alive even if it is replaced after the lock is released.
    return it == globalRequestHandlers_.end() ? nullptr : it->second;
}

void SshClientContext::addGlobalRequestHandler(const std::string& name, std::shared_ptr<GlobalRequestHandler> handler) {
    std::lock_guard<std::mutex> lock(handlersLock_);
    // A second handler under the same name replaces the first.
    globalRequestHandlers_[name] = std::move(handler);
}

void SshClientContext::addStateListener(std::shared_ptr<ClientStateListener> listener) {
    std::lock_guard<std::mutex> lock(listenersLock_);
    stateListeners_.push_back(std::move(listener));
}

std::vector<std::shared_ptr<ClientStateListener>> SshClientContext::getStateListeners() const {
    std::lock_guard<std::mutex> lock(listenersLock_);
    // Returns a copy, so ConnectionProtocolClient::onStart can notify without holding the lock and
    // a listener may register another one meanwhile.
    return stateListeners_;
}

}  // namespace quorlin::client
