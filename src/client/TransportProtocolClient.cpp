/*
 * Runs the client's half of the SSH transport, from the socket connect to the start of a service.
 * Each key exchange ends in completeKeyExchange, which lets the base class finish only after
 * checkHostKey has passed the key's type, strength and signature and the verifier has agreed, and
 * then reports to the context. startService parks a service in pendingService_, and the server's
 * accept message makes it the active one. serviceLock_ guards that slot and the weak link to the
 * authentication service. State listeners are told through the events queue, not on the calling
 * thread's path.
 */
#include "client/TransportProtocolClient.h"

#include <algorithm>

#include "client/SshClientContext.h"
#include "client/auth/AuthenticationProtocolClient.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/SshRsaPublicKey.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/Payload.h"

namespace quorlin::client {

using common::Log;

namespace {

class ServiceRequestMessage : public common::SshMessage {
public:
    ServiceRequestMessage() : name_(ssh::TransportProtocol::getBytes("UTF-8")) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(static_cast<std::uint8_t>(ssh::SshMessages::SSH_MSG_SERVICE_REQUEST));
        ssh::payload::putString(buffer, name_);
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_SERVICE_REQUEST {}", "ssh-userauth");
    }

private:
    const std::vector<std::uint8_t> name_;
};

// The type written inside the key blob of a negotiated host-key algorithm: the RSA SHA-2 names
// (RFC 8332) keep the "ssh-rsa" blobs.
std::string blobTypeFor(const std::string& algorithm) {
    if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "ssh-rsa";
    if (algorithm == "rsa-sha2-256-cert-v01@openssh.com" || algorithm == "rsa-sha2-512-cert-v01@openssh.com")
        return "ssh-rsa-cert-v01@openssh.com";
    // A name outside the four above is its own blob type: "ssh-ed25519" stays "ssh-ed25519", while
    // "rsa-sha2-512" has already become "ssh-rsa".
    return algorithm;
}

// SSH key blobs and signature blobs both open with their algorithm name as a length-prefixed
// string, so checkHostKey uses this for either. The rest of the blob is not looked at.
std::string leadingName(std::span<const std::uint8_t> blob) {
    common::ByteArrayReader reader(blob);
    return reader.readString();
}

// Builds the accepted and the rejected event alike. HOST_KEY carries the raw blob bytes in a
// std::string, so it may contain zero bytes and is not printable text.
std::shared_ptr<common::Event> hostKeyEvent(ssh::TransportProtocol& transport, std::int32_t code, bool success,
                                            std::span<const std::uint8_t> blob,
                                            const std::shared_ptr<common::SshPublicKey>& key) {
    auto event = std::make_shared<common::Event>(common::EventValue(transport.shared_from_this()), code, success);
    event->addAttribute("CONNECTION", common::EventValue(transport.getConnectionRecord()));
    event->addAttribute("HOST_KEY", std::string(blob.begin(), blob.end()));
    event->addAttribute("HOST_PUBLIC_KEY", key);
    return event;
}

// RSA keys below this size are refused as host keys (and as the key or the authority of a host
// certificate) at every security level, as OpenSSH's client refuses them: 512-bit moduli are
// factored in hours, and a host key is what stands between the user and a man in the middle.
constexpr int kMinimumRsaHostKeyBits = 1024;

// Keys of other types pass, because the cast yields null for them. The limit is inclusive: a
// 1024-bit modulus passes and a 1023-bit one throws. The text in what only names the key's role in
// the message.
void requireRsaSize(const common::SshPublicKey& key, const char* what) {
    const auto* rsa = dynamic_cast<const common::SshRsaPublicKey*>(&key);
    if (!rsa) return;
    const int bits = rsa->getModulus().bitLength();
    if (bits < kMinimumRsaHostKeyBits)
        throw common::SshException(common::text::format("The server's %s is a %d-bit RSA key; at least %d bits are required",
                                                        what, bits, kMinimumRsaHostKeyBits),
                                   common::SshException::PROTOCOL_VIOLATION);
}

// A certificate brings two keys, and each is measured: a 3072-bit host key signed by a 768-bit RSA
// authority is still refused.
void requireHostKeyStrength(const common::SshPublicKey& key) {
    if (const auto* certificate = dynamic_cast<const common::OpenSshCertificate*>(&key)) {
        if (certificate->getCertifiedKey()) requireRsaSize(*certificate->getCertifiedKey(), "certified host key");
        if (certificate->getSignatureKey()) requireRsaSize(*certificate->getSignatureKey(), "host certificate's authority");
        return;
    }
    requireRsaSize(key, "host key");
}

}  // namespace

// The base class takes a copy of the context pointer before it is moved into clientContext_.
// username_ reads through clientContext_, so that field must stay declared before username_ in the
// class.
TransportProtocolClient::TransportProtocolClient(std::shared_ptr<SshClientContext> context,
                                                 std::shared_ptr<nio::ConnectRequestFuture> future)
    : ssh::TransportProtocol(context, std::move(future)),
      clientContext_(std::move(context)),
      username_(clientContext_->getUsername()) {}

// Returns null once the service is gone, or before one was set, so callers must test the result.
std::shared_ptr<AuthenticationProtocolClient> TransportProtocolClient::getAuthenticationClient() const {
    std::lock_guard<std::mutex> lock(serviceLock_);
    return authenticationClient_.lock();
}

// Kept as a weak pointer because the service holds a shared pointer to this transport; a strong
// one here would keep both alive for good.
void TransportProtocolClient::setAuthenticationClient(const std::shared_ptr<AuthenticationProtocolClient>& authentication) {
    std::lock_guard<std::mutex> lock(serviceLock_);
    authenticationClient_ = authentication;
}

void TransportProtocolClient::notifyStateListeners(int state) {
    auto listeners = clientContext_->getStateListeners();
    if (listeners.empty()) return;
    auto connection = getConnectionRecord();
    // The task owns its copy of the listener list and of the connection, so a listener added after
    // this point does not hear of this state, and the connection outlives the wait in the queue.
    queueTask(eventsQueue(), [listeners, connection, state] {
        for (auto& l : listeners) l->stateChanged(static_cast<ClientStateListener::State>(state), connection);
    });
}

void TransportProtocolClient::onConnected() {
    // An existing record means the connection is already registered; a repeated call must neither
    // register it twice nor announce CONNECTED again.
    if (getConnectionRecord()) return;
    // The record is set before the listeners are notified, since notifyStateListeners reads it to
    // pass it on.
    setConnectionRecord(SshClientContext::connectionManager().registerTransport(shared_from_this(), *clientContext_));
    notifyStateListeners(static_cast<int>(ClientStateListener::State::CONNECTED));
}

void TransportProtocolClient::disconnected() {
    notifyStateListeners(static_cast<int>(ClientStateListener::State::DISCONNECTED));
}

void TransportProtocolClient::onDisconnected() {
    SshClientContext::connectionManager().unregisterTransport(*this);
    // A service still waiting for SSH_MSG_SERVICE_ACCEPT holds this transport: dropping it here
    // ends that cycle when the server closes before it accepts the service.
    std::lock_guard<std::mutex> lock(serviceLock_);
    pendingService_.reset();
}

// Takes the service accept message and returns false for every other id, which tells the caller
// that the message was not handled here.
bool TransportProtocolClient::processTransportMessage(int messageId, std::span<const std::uint8_t>) {
    if (messageId != ssh::SshMessages::SSH_MSG_SERVICE_ACCEPT) return false;
    std::shared_ptr<ssh::Service> service;
    {
        std::lock_guard<std::mutex> lock(serviceLock_);
        // The swap empties the slot under the lock, so a service is activated once. A second
        // accept, or one that nobody asked for, finds null and is consumed without effect.
        service.swap(pendingService_);
    }
    if (service) {
        // The service becomes active before start() sends the first authentication request, so
        // that the server's answer has a receiver.
        setActiveService(service);
        if (auto authentication = std::dynamic_pointer_cast<AuthenticationProtocolClient>(service)) authentication->start();
    }
    return true;
}

// The service is stored before the request is posted; in the other order a quick accept could find
// the slot empty and be dropped. A second call before the accept replaces the service that was
// waiting.
void TransportProtocolClient::startService(std::shared_ptr<ssh::Service> service) {
    {
        std::lock_guard<std::mutex> lock(serviceLock_);
        pendingService_ = std::move(service);
    }
    postMessage(std::make_shared<ServiceRequestMessage>());
}

// Hands over both identification lines and both KEXINIT payloads, the client's before the
// server's. The SSH exchange hash covers them, so they must be the bytes really exchanged.
void TransportProtocolClient::initializeKeyExchange(ssh::SshKeyExchange& keyExchange, bool firstPacketFollows,
                                                    bool guessedRight) {
    const auto localInit = getLocalKexInit();
    const auto remoteInit = getRemoteKexInit();
    keyExchange.init(*this, getLocalIdentificationLine(), getRemoteIdentificationLine(), localInit, remoteInit,
                     firstPacketFollows, guessedRight);
}

// For host "db" port 22 gives "db" and port 2222 gives "[db]:2222". With the property set to
// "true", in upper or lower case, both give "db".
std::string TransportProtocolClient::verificationName() const {
    const auto& future = getConnectFuture();
    const bool ignorePort =
        common::text::toLowerAscii(common::SystemProperties::get("mirvane.knownHosts.disablePortValidate", "false")) == "true";
    if (ignorePort || future->getPort() == 22) return future->getHost();
    return "[" + future->getHost() + "]:" + std::to_string(future->getPort());
}

// Returns normally only when every check has passed, and otherwise throws. The cheap comparisons
// come first, then the signature, then the verifier; only after these is the key stored on the
// transport.
void TransportProtocolClient::checkHostKey(ssh::SshKeyExchange& keyExchange) {
    const auto blob = keyExchange.getHostKey();
    const bool first = !isFirstKexComplete();
    if (!first) {
        const auto known = getFirstHostKeyBlob();
        // The form with four iterators also compares the lengths, so a blob that is merely a
        // prefix of the known one counts as changed.
        if (!std::equal(blob.begin(), blob.end(), known.begin(), known.end())) {
            disconnect(ssh::DisconnectReasons::HOST_KEY_NOT_VERIFIABLE, std::string("The host key changed during a key re-exchange"));
            throw common::SshException(std::string("The server's host key changed during a key re-exchange"),
                                       common::SshException::PROTOCOL_VIOLATION);
        }
    }
    auto key = common::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    // Done before the signature check, so a key that is too short is refused even if its signature
    // would verify.
    requireHostKeyStrength(*key);
    const std::string negotiated = getNegotiatedAlgorithms().publicKey;
    const std::string type = leadingName(blob);
    // With "rsa-sha2-256" negotiated the blob must say "ssh-rsa"; a blob that says "ssh-ed25519"
    // throws here.
    if (type != blobTypeFor(negotiated))
        throw common::SshException("The host key is of type " + type + " but " + negotiated + " was negotiated",
                                   common::SshException::PROTOCOL_VIOLATION);
    // The signature must be made with the negotiated algorithm: a negotiated "rsa-sha2-512" does
    // not take an "ssh-rsa" signature (RFC 8332).
    const std::string signingAlgorithm =
        getSshContext().supportedPublicKeys().getInstance(negotiated)->getSigningAlgorithm();
    const auto signature = keyExchange.getSignature();
    // The name is compared first, so a signature of another algorithm is refused without being
    // verified. The signature is checked over this exchange's hash, which ties the key to this
    // very exchange.
    const bool valid = leadingName(signature) == signingAlgorithm &&
                       key->verifySignature(signature, keyExchange.getExchangeHash());
    // The signature is checked before any verifier sees the key, so a verifier that remembers keys
    // never remembers one the server has not proved to hold.
    if (!valid) {
        common::EventServiceImplementation::getInstance().fireEvent(
            hostKeyEvent(*this, common::EventCodes::EVENT_HOST_KEY_REJECTED, false, blob, key));
        disconnect(ssh::DisconnectReasons::HOST_KEY_NOT_VERIFIABLE, std::string("Invalid host key signature"));
        throw common::SshException(std::string("The host key signature is invalid"), common::SshException::PROTOCOL_VIOLATION);
    }
    const auto& verification = clientContext_->getHostKeyVerification();
    // A missing verifier refuses the server; it is not taken as consent.
    if (!verification)
        throw common::SshException(std::string("No host key verification is configured"), common::SshException::PROTOCOL_VIOLATION);
    // This also runs at a re-exchange, so the verifier is asked again for a key that it accepted
    // before.
    if (!verification->verifyHost(verificationName(), *key))
        throw common::SshException("The host key of " + verificationName() + " was not accepted",
                                   common::SshException::PROTOCOL_VIOLATION);
    common::EventServiceImplementation::getInstance().fireEvent(
        hostKeyEvent(*this, common::EventCodes::EVENT_HOST_KEY_ACCEPTED, true, blob, key));
    setHostKey(key);
    // Stored last, so that later exchanges are compared with a key that has passed every check,
    // the verifier's included.
    if (first) setFirstHostKeyBlob(blob);
}

void TransportProtocolClient::completeKeyExchange(ssh::SshKeyExchange& keyExchange) {
    try {
        checkHostKey(keyExchange);
        // Read before the base class completes the exchange, because that step may change the
        // answer.
        const bool first = !isFirstKexComplete();
        // Reached only if checkHostKey did not throw, so an exchange with an unaccepted key is not
        // completed.
        ssh::TransportProtocol::completeKeyExchange(keyExchange);
        clientContext_->keysExchanged(*this, first);
    } catch (...) {
        // Whatever a verifier or the completion raises ends the connection here: on the write
        // path nothing above would end it.
        auto e = std::current_exception();
        // The chain may quote the server (a key type, a name): escaped like every printed chain.
        Log::error("Could not verify host key {}", common::printableErrorChain(e));
        // The error is set before the future is completed, so that whoever wakes on the failure
        // can read its cause.
        getConnectFuture()->setLastError(e);
        getConnectFuture()->done(false);
        // checkHostKey may already have disconnected with a more exact reason, such as a changed
        // key; this general one is for failures that only threw.
        if (!isDisconnecting())
            disconnect(ssh::DisconnectReasons::HOST_KEY_NOT_VERIFIABLE, std::string("The host key could not be verified."));
    }
}

}  // namespace quorlin::client
