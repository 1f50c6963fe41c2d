/*
 * Makes one SSH connection from the settings a builder has collected. The constructor applies them
 * to the client context, connects through the context's engine, then tries the identities and
 * authenticators in turn until one succeeds. Failures on the way leave as exceptions, so a
 * finished client has been connected and, if credentials were given, authenticated. Afterwards the
 * state queries, authenticate and close work on the single connection_ pointer, which is not
 * replaced later.
 */
#include "client/SshClient.h"

#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "client/auth/AuthenticationProtocolClient.h"
#include "client/auth/PublicKeyAuthenticator.h"
#include "common/events/EventCodes.h"
#include "common/logger/Log.h"
#include "common/policy/Policy.h"
#include "common/ssh/SshException.h"
#include "common/util/Text.h"
#include "nio/SshEngine.h"
#include "ssh/SshMessages.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::client {

using common::Log;

namespace {
// How long a transport whose connect failed may take to send its DISCONNECT before its socket is
// closed under it.
constexpr std::int64_t kFailedConnectGraceMs = 2000;

// Reads the port part of an address; anything but decimal digits (with an optional sign) is a
// number-format error.
int parsePort(const std::string& text) { return common::text::parseInt(text); }

// Disconnects the client when its connection ends (it finds it disconnected already).
class ConnectionEventListener : public common::EventListener {
public:
    explicit ConnectionEventListener(std::weak_ptr<ssh::Connection> connection) : connection_(std::move(connection)) {}
    void processEvent(const common::EventPtr& event) override {
        if (event->getId() != common::EventCodes::EVENT_DISCONNECTED) return;
        if (auto c = connection_.lock())
            if (!c->isDisconnected()) c->disconnect();
    }

private:
    // Weak, because the connection holds this listener; a shared pointer would tie the two in a
    // cycle that keeps both alive.
    std::weak_ptr<ssh::Connection> connection_;
};
}  // namespace

// For "[::1]:2222" the bracket closes at index 4, so the host is the three characters "::1" and
// the rest ":2222" gives port 2222. A text without a port leaves port_ as it was, so an earlier
// withPort still holds.
SshClient::SshClientBuilder& SshClient::SshClientBuilder::withHost(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.rfind(']');
        if (close == std::string::npos)
            throw common::IllegalArgumentException(std::string("Address introduced as IPv6 is invalid."));
        host_ = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        // "[address]" alone sets the host; "[address]:port" both.
        if (!rest.empty()) {
            // "[::1]22" leaves the rest "22" and is refused here, since only a colon may follow
            // the bracket.
            if (rest.front() != ':') throw common::NumberFormatException("For input string: \"" + rest + "\"");
            port_ = parsePort(rest.substr(1));
        }
        return *this;
    }
    // The last colon separates host and port: "example:2222" gives "example" and 2222.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        host_ = text;
        return *this;
    }
    host_ = text.substr(0, colon);
    port_ = parsePort(text.substr(colon + 1));
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withIdentities(std::vector<common::SshKeyPair> keys) {
    for (auto& k : keys) {
        bool known = false;
        // identities_ grows during the outer loop, so a key that occurs twice in the given list is
        // also added once.
        for (const auto& have : identities_) known = known || have.equals(k);
        if (!known) identities_.push_back(std::move(k));
    }
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withAuthenticators(
    std::vector<std::shared_ptr<ClientAuthenticator>> authenticators) {
    // Compared by pointer: two distinct authenticators with equal contents are both kept, in the
    // order given.
    for (auto& a : authenticators)
        if (std::find(authenticators_.begin(), authenticators_.end(), a) == authenticators_.end())
            authenticators_.push_back(std::move(a));
    return *this;
}

std::unique_ptr<SshClient> SshClient::SshClientBuilder::build() { return std::make_unique<SshClient>(*this); }

// Unset options become localhost, port 22, user guest and a new context at level WEAK. A context
// given to the builder is used directly, not copied, so the settings below also reach others who
// share it.
SshClient::SshClient(const SshClientBuilder& b)
    : context_(b.context_ ? b.context_ : std::make_shared<SshClientContext>(common::SecurityLevel::WEAK)),
      host_(b.host_.value_or("localhost")),
      port_(b.port_.value_or(22)),
      username_(b.username_.value_or("guest")),
      onConfiguration_(b.onConfiguration_) {
    context_->setUsername(username_);
    for (const auto& p : b.policies_)
        if (p) context_->setPolicy(std::type_index(typeid(*p)), p);
    if (b.stateListener_) context_->addStateListener(b.stateListener_);
    if (b.connectionListener_) context_->setConnectionListener(b.connectionListener_);
    // The same limit, 30 seconds unless set, applies to the connect and then afresh to each
    // authenticator: with three of them the waits can add up to four times the limit.
    const std::int64_t timeout = b.timeout_ ? b.timeout_->count() : 30000;
    connection_ = doConnect(host_, port_, timeout);
    if (b.authenticators_.empty() && b.identities_.empty()) return;
    std::vector<std::shared_ptr<ClientAuthenticator>> work;
    // The identities share one authenticator, which goes ahead of the explicit ones.
    if (!b.identities_.empty()) work.push_back(std::make_shared<KeyPairAuthenticator>(b.identities_));
    work.insert(work.end(), b.authenticators_.begin(), b.authenticators_.end());
    for (const auto& a : work) {
        if (isAuthenticated() || !isConnected()) break;
        authenticate(a, timeout);
    }
    if (!isAuthenticated()) {
        // A server that went away is no refusal of the credentials.
        if (connection_ && connection_->isDisconnected()) {
            auto transport = connection_->getTransport();
            const std::string reason = transport ? transport->getCloseReason() : std::string();
            throw common::IOException("The connection to " + host_ + ":" + std::to_string(port_) +
                                      " was closed during authentication" + (reason.empty() ? "" : ": " + reason));
        }
        // The destructor does not run when a constructor throws, so the connection is closed here.
        close();
        throw common::IOException(std::string("Authentication failed"));
    }
}

SshClient::~SshClient() {
    // A destructor that lets an exception out ends the process, so errors of the disconnect are
    // swallowed.
    common::swallowErrors("SshClient", [this] { disconnect(); });
}

std::shared_ptr<ssh::Connection> SshClient::doConnect(const std::string& host, int port, std::int64_t timeoutMs) {
    // Runs before the verifier check, so the callback can still install the host key verification.
    if (onConfiguration_) onConfiguration_(*context_);
    // Without a verifier any host key would do: refuse before a socket is opened.
    if (!context_->getHostKeyVerification())
        throw common::IllegalStateException(
            std::string("No host key verification is set on the client context; refusing to connect"));
    auto future = context_->getEngine()->connect(host, port, context_, timeoutMs);
    future->waitFor(timeoutMs);
    if (!future->isSuccess()) {
        const std::string where = host + ":" + std::to_string(port);
        auto transport = std::dynamic_pointer_cast<ssh::TransportProtocol>(future->getTransport());
        if (!future->isDone()) {
            // The wait ended first: the connection is given up at once (its socket too), not left
            // to the transport's idle handling.
            const int state = transport ? transport->getState() : ssh::TransportProtocol::IDENTIFICATION;
            // Without a transport the phase counts as identification; a state other than the two
            // named ones is reported as authentication.
            const char* phase = state == ssh::TransportProtocol::IDENTIFICATION ? "the identification exchange"
                                : state == ssh::TransportProtocol::KEY_EXCHANGE   ? "key exchange"
                                                                                  : "authentication";
            // An error from kill must not take the place of the timeout report below.
            if (transport) common::swallowErrors("SshClient", [&] { transport->kill(); });
            throw common::IOException("Failed to connect to " + where + ": timed out during " + phase + " after " +
                                      std::to_string(timeoutMs) + " ms");
        }
        // A transport that failed is sending its DISCONNECT: it gets a moment for that (a server
        // that reads nothing cannot hold its socket), then it is ended.
        if (transport)
            common::swallowErrors("SshClient", [&] {
                if (!transport->getDisconnectFuture().waitFor(kFailedConnectGraceMs).isDone()) transport->kill();
            });
        const auto cause = future->getLastError();
        // IOException and SshException pass on with their own type and message. Another exception
        // falls through the empty handler and becomes the cause of the general IOException below;
        // without a recorded error that cause is null.
        if (cause) {
            try {
                std::rethrow_exception(cause);
            } catch (const common::IOException&) {
                throw;
            } catch (const common::SshException&) {
                throw;
            } catch (...) {
            }
        }
        throw common::IOException("Failed to connect to " + where, cause);
    }
    auto connection = std::dynamic_pointer_cast<ssh::Connection>(future->getConnection());
    if (!connection) throw common::IOException("Failed to connect to " + host + ":" + std::to_string(port));
    connection->addEventListener(std::make_shared<ConnectionEventListener>(connection));
    // With default authenticators in the context, the connect counts as successful only if the
    // user ends up authenticated.
    if (!context_->getDefaultAuthenticators().empty()) {
        connection->getAuthenticatedFuture().waitForever();
        if (!connection->getAuthenticatedFuture().isSuccess()) {
            // Stored early because close works on connection_, which the constructor has not
            // assigned yet.
            connection_ = connection;
            close();
            throw common::IOException("Failed to authenticate user " + username_ + " at " + host + ":" +
                                      std::to_string(port));
        }
    }
    return connection;
}

bool SshClient::authenticate(const std::shared_ptr<ClientAuthenticator>& authenticator, std::int64_t timeoutMs) {
    if (Log::isDebugEnabled()) Log::debug("Authenticating with {}", authenticator->getName());
    // This client's own connection, whichever connection the shared context made last.
    auto transport = connection_ ? std::dynamic_pointer_cast<TransportProtocolClient>(connection_->getTransport()) : nullptr;
    // Set by SshClientContext::keysExchanged after the first key exchange; without it no
    // authentication can be started on this connection.
    auto protocol = transport ? transport->getAuthenticationClient() : nullptr;
    if (!protocol) throw common::IOException(std::string("SSH client has been disconnected!"));
    protocol->addAuthentication(authenticator, true);
    authenticator->waitFor(timeoutMs);
    if (Log::isDebugEnabled()) Log::debug("Authentication {}", authenticator->isSuccess() ? "succeeded" : "failed");
    // When the wait runs out the authenticator is not done, so the answer is false and the
    // constructor can go on to the next one.
    return authenticator->isDone() && authenticator->isSuccess();
}

bool SshClient::isAuthenticated() const {
    // A client that was authenticated and has since disconnected reports false.
    if (!connection_ || connection_->isDisconnected()) return false;
    const auto& future = connection_->getAuthenticatedFuture();
    return future.isDone() && future.isSuccess();
}

bool SshClient::isConnected() const { return connection_ && !connection_->isDisconnected(); }

std::shared_ptr<common::SshPublicKey> SshClient::getHostKey() const {
    return connection_ ? connection_->getHostKey() : nullptr;
}

void SshClient::close() {
    // Once: the connection waits for its DISCONNECT to leave (at most 60 s), then ends itself.
    if (connection_ && !connection_->isDisconnected()) connection_->disconnect();
}

void SshClient::disconnect() { close(); }

}  // namespace quorlin::client
