/*
 * Offers key pairs to the server one after another and signs only with a key the server has said
 * it would accept. setupNextKey() passes over refused or unusable keys and settles the algorithm
 * names, then sendRequest() posts an unsigned query. PK_OK turns signatureRequired_ on and the
 * same key goes out again, signed; FAILURE moves on to the next key. signatureRequired_ must
 * therefore be false again whenever the key changes. When no key is left, the method fails by
 * itself or leaves the last FAILURE to the protocol.
 */
#include "client/auth/PublicKeyAuthenticator.h"

#include <algorithm>

#include "common/logger/Log.h"
#include "common/policy/SignaturePolicy.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/SshKeyFingerprint.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/OpenSshRsaCertificate.h"
#include "common/ssh/components/SshRsaPublicKey.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Text.h"
#include "common/util/Utils.h"
#include "ssh/SshMessages.h"

namespace quorlin::client {

using common::Log;

namespace {

class PublicKeyRequestMessage : public AuthenticationMessage {
public:
    PublicKeyRequestMessage(std::string username, std::vector<std::uint8_t> methodData)
        : AuthenticationMessage(std::move(username), "ssh-connection", "publickey"), data_(std::move(methodData)) {}

protected:
    void writeMethodData(common::ByteBuffer& buffer) override { buffer.put(std::span<const std::uint8_t>(data_)); }

private:
    const std::vector<std::uint8_t> data_;
};

// The same key under another algorithm name, made from its unchanged blob.
std::shared_ptr<common::SshPublicKey> keyAs(const std::string& algorithm, const common::SshPublicKey& key) {
    auto registry = common::ComponentManager::getInstance().supportedPublicKeys();
    // A null result makes chooseKeyForm() turn the key down.
    if (!registry.contains(algorithm)) return nullptr;
    std::shared_ptr<common::SshPublicKey> form = registry.getInstance(algorithm);
    const auto blob = key.getEncoded();
    form->init(blob, 0, blob.size());
    return form;
}

}  // namespace

// Not a plain query: a true result has already moved the front pair out of the queue, so an extra
// call would skip a key.
bool KeyPairAuthenticator::hasCredentialsRemaining() {
    if (keyPairs_.empty()) return false;
    current_ = std::move(keyPairs_.front());
    keyPairs_.pop_front();
    return true;
}

void PublicKeyAuthenticator::authenticate(AuthenticationPort& port, const std::string& username) {
    port_ = &port;
    username_ = username;
    if (hasCredentialsRemaining() && setupNextKey()) {
        signatureRequired_ = false;
        doPublicKeyAuth();
        return;
    }
    if (Log::isDebugEnabled()) Log::debug("No more credentials");
    failure();
}

// Settles two names: currentPublicKey_ carries the one in the request, signingAlgorithm_ the one
// that makes the signature. False means the key is not usable with this server. For a 2048-bit RSA
// key, a server listing "rsa-sha2-256" and "ssh-rsa" gets "rsa-sha2-256"; if it lists only
// "ssh-rsa", the key is used unchanged, provided SHA-1 is allowed.
bool PublicKeyAuthenticator::chooseKeyForm() {
    const auto& key = currentKeyPair().getPublicKey();
    if (!key) return false;
    currentPublicKey_ = key;
    signingAlgorithm_ = key->getSigningAlgorithm();
    const auto policy = port_->getSignaturePolicy();
    const auto& supported = policy->getSupportedSignatures();
    // "ssh-rsa" signatures (SHA-1) go out only where the configuration allows them: to a server
    // that sent no list (which knows no other RSA signature), or that lists "ssh-rsa" itself.
    const bool sha1 = port_->allowsSignature("ssh-rsa");
    const bool rsa = dynamic_cast<const common::SshRsaPublicKey*>(key.get()) != nullptr;
    // With no list there is nothing to match: other key types pass with their own algorithm, and
    // RSA depends on SHA-1 being allowed.
    if (supported.empty()) return !rsa || sha1;
    const bool sha512 = supported.count("rsa-sha2-512") != 0;
    const bool sha256 = supported.count("rsa-sha2-256") != 0;
    const bool listsSha1 = supported.count("ssh-rsa") != 0;
    if (rsa && key->getBitLength() >= 1024) {
        if (!sha512 && !sha256) return listsSha1 && sha1;
        // A certificate needs a certificate name in the request but signs under the plain one, so
        // the two names differ here. SHA-512 wins when both are listed.
        const bool certificate = dynamic_cast<const common::OpenSshRsaCertificate*>(key.get()) != nullptr;
        const char* name = certificate ? (sha512 ? "rsa-sha2-512-cert-v01@openssh.com" : "rsa-sha2-256-cert-v01@openssh.com")
                                       : (sha512 ? "rsa-sha2-512" : "rsa-sha2-256");
        auto form = keyAs(name, *key);
        if (!form) return false;
        currentPublicKey_ = form;
        signingAlgorithm_ = sha512 ? "rsa-sha2-512" : "rsa-sha2-256";
        if (Log::isDebugEnabled())
            Log::debug(certificate ? "Upgrading certificate {} to use {} signature" : "Upgrading key {} to use {} signature",
                       name, signingAlgorithm_);
        return true;
    }
    // Only RSA keys under 1024 bits and other key types get this far. An algorithm missing from
    // the list rules the key out only when the policy's flag is set; otherwise the key is still
    // tried.
    if (rsa && !sha1) return false;
    return !(policy->getFlag() && supported.count(signingAlgorithm_) == 0);
}

// Starts with the pair already current, so hasCredentialsRemaining() must have returned true
// before. With A refused, B unusable and C usable it stops at C and leaves the rest queued; false
// means the queue is used up.
bool PublicKeyAuthenticator::setupNextKey() {
    for (;;) {
        const auto& key = currentKeyPair().getPublicKey();
        if (key && port_->wasRefused(key->getEncoded())) {
            if (Log::isDebugEnabled()) Log::debug("Skipping key {}: the server refused it already", key->getFingerprint());
        } else if (chooseKeyForm()) {
            if (Log::isDebugEnabled())
                Log::debug("Authenticating with {}", common::SshKeyUtils::getFormattedKey(*currentPublicKey_, ""));
            return true;
        } else if (key && Log::isDebugEnabled()) {
            Log::debug("Server does not support {} signature for key {}", key->getSigningAlgorithm(),
                       common::SshKeyUtils::getFormattedKey(*key, ""));
        }
        if (!hasCredentialsRemaining()) return false;
    }
}

// The session identifier comes first and ties the signature to this connection. From the message
// number on, the fields must equal the request as sent, so a change here needs the same change in
// sendRequest() and AuthenticationMessage.
std::vector<std::uint8_t> PublicKeyAuthenticator::generateSignatureData() const {
    common::ByteArrayWriter w;
    w.writeBinaryString(port_->getSessionIdentifier());
    w.write(ssh::SshMessages::SSH_MSG_USERAUTH_REQUEST);
    w.writeString(username_);
    w.writeString("ssh-connection");
    w.writeString("publickey");
    w.writeBoolean(signatureRequired_);
    w.writeString(currentPublicKey_->getAlgorithm());
    w.writeBinaryString(currentPublicKey_->getEncoded());
    return w.toByteArray();
}

void PublicKeyAuthenticator::sendRequest() {
    const auto signedData = generateSignatureData();
    const auto blob = currentPublicKey_->getEncoded();
    common::ByteArrayWriter w;
    w.writeBoolean(signatureRequired_);
    if (!signatureRequired_ && Log::isDebugEnabled()) {
        Log::debug("Verifying key {}", currentPublicKey_->getAlgorithm());
        Log::debug("Encoded key{}{}", "\n", common::Utils::bytesToHex(blob, 0, blob.size(), 32, true, true));
    }
    w.writeString(currentPublicKey_->getAlgorithm());
    w.writeBinaryString(blob);
    if (signatureRequired_) {
        if (Log::isDebugEnabled()) Log::debug("Signing authentication request with {}", signingAlgorithm_);
        // If signing throws, nothing has been posted yet, so doPublicKeyAuth() can go on to
        // another key.
        w.writeBinaryString(currentKeyPair().sign(signedData, signingAlgorithm_));
    }
    port_->postMessage(std::make_shared<PublicKeyRequestMessage>(username_, w.toByteArray()));
}

void PublicKeyAuthenticator::doPublicKeyAuth() {
    for (;;) {
        try {
            sendRequest();
            return;
        } catch (const common::Exception&) {
            Log::error("Public key operation failed", std::current_exception());
        }
        // This key cannot be used here: the next one is offered instead.
        if (!(hasCredentialsRemaining() && setupNextKey())) {
            failure();
            return;
        }
        // The failed key may have been at its signing step; the next one has to start with an
        // unsigned query.
        signatureRequired_ = false;
    }
}

// True means the message was consumed, even if the method has ended itself through failure();
// false leaves the message to the protocol.
bool PublicKeyAuthenticator::processMessage(common::ByteArrayReader& reader) {
    const int id = reader.read();
    try {
        if (id == ssh::SshMessages::SSH_MSG_USERAUTH_FAILURE) {
            const std::string methods = reader.readString();
            if (reader.read() == 1) return continueAfterPartialSuccess(methods);
            // Marked before the next key is chosen, so a second copy of this key in the queue is
            // skipped. A partial success returns above and leaves the key unmarked.
            port_->markRefused(currentPublicKey_->getEncoded());
            if (offerNextKey()) return true;
            // The protocol handles this FAILURE and ends the method.
            if (Log::isDebugEnabled()) Log::debug("No more credentials");
            return false;
        }
        if (id == ssh::SshMessages::SSH_MSG_USERAUTH_PK_OK) {
            if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_USERAUTH_PK_OK");
            const std::string algorithm = reader.readString();
            const auto blob = reader.readBinaryStringView();
            const auto offered = currentPublicKey_->getEncoded();
            // The answer must be to the query just sent, for the key and algorithm it named; each
            // key is signed once. A server that answers PK_OK to everything thus gets one
            // signature per key, not one per round trip.
            const bool answersQuery = !signatureRequired_ && algorithm == currentPublicKey_->getAlgorithm() &&
                                      std::equal(blob.begin(), blob.end(), offered.begin(), offered.end());
            if (!answersQuery || std::find(signed_.begin(), signed_.end(), offered) != signed_.end()) {
                Log::warn("SSH_MSG_USERAUTH_PK_OK for {} does not answer the query for {}; the key is not signed",
                          common::text::escapeControls(algorithm), currentPublicKey_->getAlgorithm());
                if (!offerNextKey()) failure();
                return true;
            }
            if (Log::isDebugEnabled())
                Log::debug("Server accepts {} {}", currentPublicKey_->getAlgorithm(),
                           common::SshKeyFingerprint::getFingerprint(*currentPublicKey_));
            // Recorded before signing. A key queued twice whose first use brought a partial
            // success is not marked as refused and is queried again, but this entry prevents a
            // second signature.
            signed_.push_back(offered);
            signatureRequired_ = true;
            doPublicKeyAuth();
            return true;
        }
    } catch (const common::Exception&) {
        // An error here, such as a message cut short, ends the whole method; errors while sending
        // a request are caught in doPublicKeyAuth() and cost only that key.
        Log::error("Public key operation failed", std::current_exception());
        failure();
        return true;
    }
    return false;
}

// True means a further key was taken up, not that its request went out: doPublicKeyAuth() may use
// up the remaining keys and call failure() itself.
bool PublicKeyAuthenticator::offerNextKey() {
    if (!(hasCredentialsRemaining() && setupNextKey())) return false;
    signatureRequired_ = false;
    doPublicKeyAuth();
    return true;
}

bool PublicKeyAuthenticator::continueAfterPartialSuccess(const std::string& methods) {
    // A partial success took this key. When the server wants another public key, the keys not
    // tried yet follow; otherwise the protocol completes this method with the partial success.
    auto names = common::text::split(methods, ",", true);
    // With "password,keyboard-interactive" the method stops here; with "publickey,password" it
    // goes on if a usable key is left.
    if (std::find(names.begin(), names.end(), getName()) == names.end()) return false;
    if (!(hasCredentialsRemaining() && setupNextKey())) return false;
    if (Log::isDebugEnabled()) Log::debug("Partial success; the server asks for another public key");
    // Reported only once another key is certain to be tried; the false returns above leave the
    // partial success for the protocol to count.
    port_->partialSuccess(getName());
    signatureRequired_ = false;
    doPublicKeyAuth();
    return true;
}

}  // namespace quorlin::client
