// The user-authentication service "ssh-userauth" (RFC 4252): it runs the queued methods one at a
// time ("none" first), routes each USERAUTH message to the running method, and on success hands
// the connection to the connection service. One lock order: this protocol's lock, then a method's
// (its future's) lock; no method's future is completed while this protocol's lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/auth/ClientAuthenticator.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::client {

class SshClientContext;
class TransportProtocolClient;

// A reply the protocol handles itself rather than the running method: SSH_MSG_USERAUTH_FAILURE,
// SSH_MSG_USERAUTH_SUCCESS or SSH_MSG_USERAUTH_BANNER.
struct AuthenticationReply {
    int messageId = 0;            // one of the three, or 0 for any other message
    std::string methods;          // FAILURE: the name-list of the methods that can continue
    bool partialSuccess = false;  // FAILURE
    std::string banner;           // BANNER: the text and its language tag (may be absent)
    std::string language;

    // The names of `methods`; empty pieces at the end are dropped, others kept.
    std::vector<std::string> methodNames() const;
};

// Reads one from its payload (the reader at the message number); the reader's error for a reply
// cut short.
AuthenticationReply readAuthenticationReply(common::ByteArrayReader& reader);

class AuthenticationProtocolClient : public ssh::Service,
                                     public AuthenticationPort,
                                     public std::enable_shared_from_this<AuthenticationProtocolClient> {
public:
    AuthenticationProtocolClient(std::shared_ptr<TransportProtocolClient> transport, SshClientContext& context,
                                 std::string username);
    ~AuthenticationProtocolClient() override;

    // Records the user on the connection and listens for its end (after construction, as it
    // needs this object's own pointer).
    void initialize();
    // The server accepted the service: "none" goes out, then the context's default methods.
    void start();
    // Queues a method; with `waitReady`, first waits until "none" has been answered.
    void addAuthentication(std::shared_ptr<ClientAuthenticator> authenticator, bool waitReady);
    // IOException "SSH client has been disconnected!" or "Timeout waiting for authentication
    // protocol to start".
    void checkReady();

    std::string getIdleLog() override;
    int getIdleTimeoutSeconds() override;
    bool idle() override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void stop() override;
    // True while a method runs: the SUCCESS then ends it.
    bool takesAuthenticationSuccess() override;

    // AuthenticationPort
    void postMessage(std::shared_ptr<common::SshMessage> message) override;
    std::vector<std::uint8_t> getSessionIdentifier() override;
    std::shared_ptr<common::SignaturePolicy> getSignaturePolicy() override;
    bool allowsSignature(const std::string& algorithm) override;
    void partialSuccess(const std::string& method) override;
    void runCallback(std::function<void()> callback) override;
    bool wasRefused(std::span<const std::uint8_t> keyBlob) override;
    void markRefused(std::span<const std::uint8_t> keyBlob) override;
    std::shared_ptr<AuthenticationPort> sharedPort() override { return shared_from_this(); }

    std::vector<std::string> getCompletedMethods() const;
    int getAuthenticationAttempts() const;
    const std::string& getUsername() const { return username_; }

private:
    // Starts queued methods until one is running (a method that ends at once is followed by the
    // next); tells the listeners when nothing is left.
    void runNext();
    // After a method consumed a message: a method that ended by itself gives way to the next.
    void afterMethodStep(const std::shared_ptr<ClientAuthenticator>& method);
    void processFailure(const AuthenticationReply& reply);
    void processSuccess();
    // The client's connect completes once the server has answered "none".
    void completeConnect();
    void onDisconnected();
    void notify(int state);

    const std::shared_ptr<TransportProtocolClient> transport_;
    SshClientContext& context_;
    const std::string username_;
    const std::shared_ptr<SimpleClientAuthenticator> noneAuthenticator_;
    const std::chrono::system_clock::time_point started_;
    mutable std::recursive_mutex lock_;
    std::deque<std::shared_ptr<ClientAuthenticator>> authenticators_;
    std::shared_ptr<ClientAuthenticator> current_;
    std::vector<std::string> completedMethods_;
    int attempts_ = 0;
    std::set<std::vector<std::uint8_t>> refusedKeys_;
    // Set when an idle check found the caller holding prompts: the next check waits once more,
    // so the server gets a whole period after the answers went out.
    std::atomic<bool> deferredIdle_{false};
};

}  // namespace quorlin::client
