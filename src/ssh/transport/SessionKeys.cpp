// Switching each direction to the keys of a finished key exchange: the outgoing side once our
// SSH_MSG_NEWKEYS has been written, the incoming side when the peer's arrives. Whichever runs
// second completes the exchange. Key material lives in wiped buffers only as long as it takes to
// key the components.
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/compression/ZLibCompression.h"
#include "common/util/ByteBuffer.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/SessionKeys.h"
#include "ssh/transport/TransportMessages.h"

namespace quorlin::ssh {

using common::Log;

// Derives one key or IV with the hash of the key exchange. The result can be longer than `length`,
// since whole hash blocks are returned. The session identifier must have been set before, which
// both generateNewKeys methods do first.
common::SecretBytes TransportProtocol::makeSshKey(SshKeyExchange& keyExchange, char letter, std::size_t length) {
    auto digest = common::ComponentManager::getInstance().getDigest(keyExchange.getHashAlgorithm());
    std::vector<std::uint8_t> sessionId;
    {
        // The identifier is copied so that hashing runs outside the lock. The mutex is not
        // recursive, so callers must not hold it.
        std::lock_guard<std::mutex> lock(kexStateLock_);
        sessionId = sessionIdentifier_;
    }
    return deriveSessionKey(*digest, keyExchange.getSecret(), keyExchange.getExchangeHash(), letter, sessionId, length);
}

std::unique_ptr<common::SshCompression> TransportProtocol::createCompression(const std::string& name, int mode) {
    // INFLATER means incoming data and so the server-to-client registry; other modes use the
    // client-to-server one.
    auto& registry = mode == common::SshCompression::INFLATER ? context_->supportedCompressionsSC()
                                                              : context_->supportedCompressionsCS();
    auto compression = registry.getInstance(name);
    compression->init(mode, context_->getCompressionLevel());
    // A small packet may not inflate beyond what the transport accepts.
    if (auto* zlib = dynamic_cast<common::ZLibCompression*>(compression.get()))
        zlib->setMaximumPayload(static_cast<std::size_t>(context_->getMaximumPacketLength()));
    return compression;
}

// Shared failure path of both directions. The connect future is completed with false either way,
// but only an incoming failure records its error there.
void TransportProtocol::switchKeysFailed(std::exception_ptr error, bool incoming) {
    Log::error("Failed to create transport component", error);
    if (incoming) connectFuture_->setLastError(error);
    connectFuture_->done(false);
    // Avoids starting a second disconnect when one is already under way.
    if (!disconnectStarted_.load())
        disconnect(DisconnectReasons::PROTOCOL_ERROR,
                   "Failed to create a transport component! " + common::errorMessage(error).value_or("null"));
}

// Called by each direction after it has switched keys, with the key exchange's lock held. The
// first one returns here because the other's flag is still false.
void TransportProtocol::maybeCompleteKeyExchange(SshKeyExchange& keyExchange) {
    if (!(keyExchange.sentNewKeys && keyExchange.receivedNewKeys)) return;
    completeKeyExchange(keyExchange);
    // Both directions have their keys: K and H are no longer needed.
    keyExchange.wipeSecrets();
}

// Builds all incoming components first and installs them in the decoder at the end. An exception
// while building therefore leaves the decoder with its old keys, and the exchange is not completed
// from here.
void TransportProtocol::generateNewKeysClientIn(SshKeyExchange& keyExchange) {
    try {
        {
            std::lock_guard<std::mutex> lock(kexStateLock_);
            // The first exchange hash becomes the session identifier and stays so through later
            // exchanges. Either direction may get here first; both would store the same hash.
            if (sessionIdentifier_.empty()) {
                const auto h = keyExchange.getExchangeHash();
                sessionIdentifier_.assign(h.begin(), h.end());
            }
        }
        const auto names = getNegotiatedAlgorithms();
        std::unique_ptr<common::SshCipher> cipher = context_->supportedCiphersSC().getInstance(names.cipherSC);
        {
            // The inner scope ends the life of IV and key right after init().
            auto iv = makeSshKey(keyExchange, KeyLetters::IV_IN, static_cast<std::size_t>(cipher->getBlockSize()));
            auto key = makeSshKey(keyExchange, KeyLetters::KEY_IN, static_cast<std::size_t>(cipher->getKeyLength()));
            cipher->init(common::SshCipher::DECRYPT_MODE, iv.span(), key.span());
        }
        std::unique_ptr<common::SshHmac> mac;
        // For a cipher with its own tag, mac stays null and no MAC key is derived.
        if (!cipher->isMAC()) {
            mac = context_->supportedMacsSC().getInstance(names.macSC);
            auto key = makeSshKey(keyExchange, KeyLetters::MAC_IN, static_cast<std::size_t>(mac->getMacSize()));
            mac->init(key.span());
        }
        std::unique_ptr<common::SshCompression> compression;
        if (names.compressionSC != "none") compression = createCompression(names.compressionSC, common::SshCompression::INFLATER);
        // Taken only now, so key derivation does not hold up the receiving side. Keys, compression
        // and sequence number change under this one lock, so a packet cannot meet a mix of old and
        // new. The mutex is not recursive: the caller must not already hold it.
        std::lock_guard<std::mutex> lock(receiveLock_);
        decoder_.setKeys(std::move(cipher), std::move(mac));
        // Compression from the previous exchange is dropped, including one still deferred, so that
        // it cannot be enabled later by mistake.
        decoder_.setCompression(nullptr);
        deferredIncomingCompression_.reset();
        if (compression) {
            if (compression->isDelayedUntilAuthenticated() && !postAuthCompression_.load()) {
                if (Log::isDebugEnabled())
                    Log::debug("Deferring incoming {} compression until after authentication", compression->getAlgorithm());
                deferredIncomingCompression_ = std::move(compression);
            } else {
                decoder_.setCompression(std::move(compression));
            }
        }
        if (strictKex_.load()) {
            if (Log::isDebugEnabled())
                Log::debug("Resetting INCOMING sequence from {} to zero for strict transport protocol requirements",
                           incomingSequence_.load());
            // The sequence number feeds the MAC or cipher of each packet, so it has to restart
            // together with the new keys.
            incomingSequence_ = 0;
        }
    } catch (...) {
        // Unwinding has released receiveLock_ by now, so the disconnect runs without it.
        switchKeysFailed(std::current_exception(), true);
        return;
    }
    maybeCompleteKeyExchange(keyExchange);
}

// The outgoing counterpart, with the client-to-server algorithms and the OUT letters. It runs only
// after SSH_MSG_NEWKEYS has been sent, because that message must still go out under the old keys.
void TransportProtocol::generateNewKeysClientOut(SshKeyExchange& keyExchange) {
    try {
        {
            std::lock_guard<std::mutex> lock(kexStateLock_);
            if (sessionIdentifier_.empty()) {
                const auto h = keyExchange.getExchangeHash();
                sessionIdentifier_.assign(h.begin(), h.end());
            }
        }
        const auto names = getNegotiatedAlgorithms();
        std::unique_ptr<common::SshCipher> cipher = context_->supportedCiphersCS().getInstance(names.cipherCS);
        {
            auto iv = makeSshKey(keyExchange, KeyLetters::IV_OUT, static_cast<std::size_t>(cipher->getBlockSize()));
            auto key = makeSshKey(keyExchange, KeyLetters::KEY_OUT, static_cast<std::size_t>(cipher->getKeyLength()));
            cipher->init(common::SshCipher::ENCRYPT_MODE, iv.span(), key.span());
        }
        std::unique_ptr<common::SshHmac> mac;
        if (!cipher->isMAC()) {
            mac = context_->supportedMacsCS().getInstance(names.macCS);
            auto key = makeSshKey(keyExchange, KeyLetters::MAC_OUT, static_cast<std::size_t>(mac->getMacSize()));
            mac->init(key.span());
        }
        std::unique_ptr<common::SshCompression> compression;
        if (names.compressionCS != "none") compression = createCompression(names.compressionCS, common::SshCompression::DEFLATER);
        // As on the incoming side, the lock is taken once everything is built. This one is
        // recursive, so a thread already holding it for sending can pass.
        std::lock_guard<std::recursive_mutex> lock(sendLock_);
        encoder_.setKeys(std::move(cipher), std::move(mac));
        encoder_.setCompression(nullptr);
        deferredOutgoingCompression_.reset();
        if (compression) {
            // The flag is read under sendLock_, which enablePostAuthCompression() also takes after
            // setting it; see there.
            if (compression->isDelayedUntilAuthenticated() && !postAuthCompression_.load()) {
                if (Log::isDebugEnabled())
                    Log::debug("Deferring outgoing {} compression until after authentication", compression->getAlgorithm());
                deferredOutgoingCompression_ = std::move(compression);
            } else {
                encoder_.setCompression(std::move(compression));
            }
        }
        if (strictKex_.load()) {
            if (Log::isDebugEnabled())
                Log::debug("Resetting OUTGOING sequence from {} to zero for strict transport protocol requirements",
                           outgoingSequence_.load());
            outgoingSequence_ = 0;
        }
    } catch (...) {
        switchKeysFailed(std::current_exception(), false);
        return;
    }
    maybeCompleteKeyExchange(keyExchange);
}

// Returns the exchange only between posting our SSH_MSG_NEWKEYS and receiving the peer's;
// otherwise null.
std::shared_ptr<SshKeyExchange> TransportProtocol::methodAwaitingNewKeys() const {
    auto method = getKeyExchange();
    if (!method) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(method->lock());
    return method->postedNewKeys && !method->receivedNewKeys ? method : nullptr;
}

void TransportProtocol::onNewKeysReceived(SshKeyExchange& method) {
    // Held through the key switch, so the two directions of one exchange cannot run their
    // completion checks at the same time.
    std::lock_guard<std::recursive_mutex> lock(method.lock());
    // Set before the keys are generated, because maybeCompleteKeyExchange() reads it at the end of
    // that call.
    method.receivedNewKeys = true;
    newKeysReceived_ = true;
    generateNewKeysClientIn(method);
}

void TransportProtocol::sendNewKeys() {
    auto method = getKeyExchange();
    if (!method) throw common::IllegalStateException(std::string("No key exchange is running"));
    {
        std::lock_guard<std::recursive_mutex> lock(method->lock());
        // Marked before the message is posted, so a quick answer from the peer already finds the
        // flag set. The lock is released before posting.
        method->postedNewKeys = true;
    }
    // The message shares ownership of the exchange, which therefore stays alive until
    // messageSent() has used it.
    postMessage(std::make_shared<NewKeysMessage>(*this, std::move(method)), true);
}

bool TransportProtocol::NewKeysMessage::writeMessageIntoBuffer(common::ByteBuffer& buffer) {
    buffer.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_NEWKEYS));
    return true;
}

// Runs once the message has been written, which is the point where outgoing packets must change to
// the new keys.
void TransportProtocol::NewKeysMessage::messageSent(std::int64_t) {
    {
        std::lock_guard<std::recursive_mutex> lock(keyExchange_->lock());
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_NEWKEYS");
        // Must precede the call below, whose completion check needs this flag.
        keyExchange_->sentNewKeys = true;
        transport_.generateNewKeysClientOut(*keyExchange_);
    }
    // Called after the exchange's lock has been released.
    transport_.onNewKeysSent();
}

void TransportProtocol::enablePostAuthCompression() {
    // Set before the locks are taken. A key switch running at the same time then either sees the
    // flag and installs its compression directly, or has deferred it under the lock, where the
    // code below picks it up.
    postAuthCompression_ = true;
    {
        std::lock_guard<std::recursive_mutex> lock(sendLock_);
        if (deferredOutgoingCompression_) {
            if (Log::isDebugEnabled())
                Log::debug("Post-auth outgoing {} compression enabled", deferredOutgoingCompression_->getAlgorithm());
            // The move leaves the deferred pointer null, so a repeated call changes nothing.
            encoder_.setCompression(std::move(deferredOutgoingCompression_));
        }
    }
    enableIncomingPostAuthCompression();
}

// Handles the incoming half alone and does not set postAuthCompression_. Without a deferred method
// it does nothing.
void TransportProtocol::enableIncomingPostAuthCompression() {
    std::lock_guard<std::mutex> lock(receiveLock_);
    if (deferredIncomingCompression_) {
        if (Log::isDebugEnabled())
            Log::debug("Post-auth incoming {} compression enabled", deferredIncomingCompression_->getAlgorithm());
        decoder_.setCompression(std::move(deferredIncomingCompression_));
    }
}

}  // namespace quorlin::ssh
