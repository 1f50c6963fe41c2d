// The transport's control messages (DISCONNECT, IGNORE as keep-alive, UNIMPLEMENTED), disconnect,
// the idle callback with its time-outs, the "Isolate" settings and the end of a key exchange.
#include <random>

#include "common/config/VerovadiConfiguration.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/util/ByteBuffer.h"
#include "common/util/DateTime.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"
#include "nio/SocketConnection.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/Payload.h"
#include "ssh/transport/TransportEvents.h"
#include "ssh/transport/TransportMessages.h"

namespace quorlin::ssh {

using common::Log;

namespace {
void logExceeded(std::int64_t seconds, std::int32_t threshold) {
    if (Log::isDebugEnabled()) Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", seconds, threshold);
}
}  // namespace

// The socket is still open when this returns: the message is only queued here, and
// DisconnectMessage::messageSent closes the socket after the write.
void TransportProtocol::disconnect(int reason, std::optional<std::string> text) {
    const std::string description = text.value_or("Failure");
    // The time goes in before the flag, so a thread that sees disconnectStarted_ set finds a time
    // beside it. onSocketClose then keeps this time, and finishClose reports it as the start of
    // the disconnect.
    disconnectStartedAt_ = common::datetime::currentTimeMillis();
    disconnectStarted_ = true;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // The first reason stays. A later disconnect, or an error caused by the closing itself,
        // must not hide what really ended the connection.
        if (closeReason_.empty()) closeReason_ = common::text::peerText(description, 1024);
    }
    // The text may quote the peer (an error's message).
    if (Log::isInfoEnabled()) Log::info("Disconnect {} {}", remoteHost_, common::text::peerText(description, 1024));
    postMessage(std::make_shared<DisconnectMessage>(*this, reason, description));
}

// A null error changes nothing. This stores the failure but does not complete the connect future;
// onSocketClose does that, and uses the error left here instead of making its own.
void TransportProtocol::recordFailure(std::exception_ptr error) {
    if (!error) return;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (closeReason_.empty())
            closeReason_ = common::text::peerText(common::errorMessage(error).value_or("An error ended the connection"), 1024);
    }
    // A connect that has finished, or already has an error, is left as it is, so a read error on
    // an established connection shows up in the close reason alone.
    if (!connectFuture_->isDone() && !connectFuture_->getLastError()) connectFuture_->setLastError(error);
}

std::string TransportProtocol::getCloseReason() const {
    // lock_ is not declared mutable, hence the cast in a const method. The string is copied while
    // the lock is held.
    std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(lock_));
    return closeReason_;
}

bool TransportProtocol::DisconnectMessage::writeMessageIntoBuffer(common::ByteBuffer& buffer) {
    buffer.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_DISCONNECT));
    payload::putUint32(buffer, static_cast<std::uint32_t>(reason_));
    payload::putString(buffer, text_);
    // The message ends with a language-tag field after the text. It is sent empty, but its length
    // still has to be on the wire for the packet to be well formed.
    payload::putString(buffer, std::string_view());
    return true;
}

void TransportProtocol::DisconnectMessage::messageSent(std::int64_t) {
    if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_DISCONNECT reason={} {}", reason_, common::text::peerText(text_, 1024));
    // Closing waits for this callback because closing right after posting could lose the queued
    // message, and the peer would never learn the reason. The socket is held weakly and may
    // already be gone.
    if (auto socket = transport_.socketConnection()) socket->closeConnection(true);
}

// The one keep-alive object is posted again and again, so length and content are drawn anew at
// each write and nothing is kept between two sends.
bool TransportProtocol::IgnoreMessage::writeMessageIntoBuffer(common::ByteBuffer& buffer) {
    const std::int32_t configured = transport_.context_->getKeepAliveDataMaxLength();
    // A negative setting becomes 0 and a large one 1024, which also makes the cast to an unsigned
    // size harmless.
    const std::size_t m = static_cast<std::size_t>(std::clamp<std::int32_t>(configured, 0, 1024));
    std::vector<std::uint8_t> data(m);
    common::SecureRandom::nextBytes(data);
    // One generator per thread needs no lock. It chooses just the length; the bytes themselves
    // come from SecureRandom.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Picks a length from 0 to m, both included: with m = 128 and a draw of 0.5, 129 * 0.5 = 64.5
    // gives 64. The min covers a draw that rounds up to 1.0, which would give m + 1 and run past
    // the data. With m = 0 the result is 0 and the string is empty.
    const auto n = std::min(m, static_cast<std::size_t>(static_cast<double>(m + 1) * unit(generator)));
    buffer.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_IGNORE));
    payload::putString(buffer, std::span<const std::uint8_t>(data).first(n));
    return true;
}

void TransportProtocol::IgnoreMessage::messageSent(std::int64_t) {
    // Leaving early spares the service lock and the service's work on its log text when nothing
    // would be logged.
    if (!Log::isDebugEnabled()) return;
    auto service = transport_.getActiveService();
    Log::debug("Sent SSH_MSG_IGNORE {}", service ? service->getIdleLog() : std::string("null"));
}

bool TransportProtocol::UnimplementedMessage::writeMessageIntoBuffer(common::ByteBuffer& buffer) {
    buffer.put(static_cast<std::uint8_t>(SshMessages::SSH_MSG_UNIMPLEMENTED));
    // The counter has 64 bits and the field 32, so the cast keeps the low half, as packet sequence
    // numbers wrap: 4294967301 is sent as 5.
    payload::putUint32(buffer, static_cast<std::uint32_t>(sequenceNo_));
    return true;
}

void TransportProtocol::UnimplementedMessage::messageSent(std::int64_t) {
    if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_UNIMPLEMENTED");
}

bool TransportProtocol::endStalledRekey(std::int64_t now) {
    // A re-key that does not finish within the authentication time-out ends the connection,
    // whatever else the peer keeps sending: the packet loop asks too, since traffic keeps the
    // idle callback from running.
    const std::int32_t authTimeout = context_->getIdleAuthenticationTimeoutSeconds();
    // Whole seconds, rounded down, and the limit itself is still allowed: with a time-out of 30, a
    // re-key of 30.9 seconds goes on and one of 31 ends. A time-out below 1 switches the check
    // off.
    const std::int64_t kexSeconds = (now - kexStartedAt_.load()) / 1000;
    if (authTimeout < 1 || kexSeconds <= authTimeout) return false;
    logExceeded(kexSeconds, authTimeout);
    disconnect(DisconnectReasons::BY_APPLICATION,
               "Remote exceeded idle timeout of " + std::to_string(authTimeout) + " seconds during key exchange");
    return true;
}

// The checks run from the most to the least urgent, and a disconnect returns true at once so that
// no keep-alive or service step follows it. The service's own answer is passed on at the end.
bool TransportProtocol::idle() {
    const int state = transportState_.load();
    if (state == DISCONNECTED) return true;
    const std::int64_t now = common::datetime::currentTimeMillis();
    const std::int64_t idleSeconds = (now - lastActivity_.load()) / 1000;
    const std::int32_t authTimeout = context_->getIdleAuthenticationTimeoutSeconds();
    // Until the first exchange completes, silence is measured from the last activity. A later
    // exchange is measured from its own start instead, because other traffic would keep renewing
    // the activity time.
    if (!firstKexComplete_.load()) {
        if (authTimeout >= 1 && idleSeconds > authTimeout) {
            logExceeded(idleSeconds, authTimeout);
            disconnect(DisconnectReasons::BY_APPLICATION,
                       "Remote exceeded idle timeout of " + std::to_string(authTimeout) +
                           " seconds for unauthenticated connections");
            return true;
        }
    } else if (state == KEY_EXCHANGE && endStalledRekey(now)) {
        return true;
    }
    if (state == CONNECTED) {
        const std::int32_t timeout = context_->getIdleConnectionTimeoutSeconds();
        if (timeout >= 1 && idleSeconds > timeout) {
            logExceeded(idleSeconds, timeout);
            disconnect(DisconnectReasons::BY_APPLICATION, "Remote exceeded idle timeout of " + std::to_string(timeout) +
                                                              " seconds for authenticated connections");
            return true;
        }
    }
    if ((state == KEY_EXCHANGE || state == CONNECTED) && context_->getSendIgnorePacketOnIdle()) {
        const std::int32_t interval = context_->getKeepAliveInterval();
        const std::int64_t last = lastKeepAlive_.load();
        // The peer must have been silent for longer than the interval, and so must our
        // keep-alives. A last time of 0 means none was sent yet, so the first goes out as soon as
        // the silence is long enough; with an interval of 30 that is at 31 seconds.
        if (interval >= 1 && idleSeconds > interval && (last == 0 || (now - last) / 1000 > interval)) {
            postMessage(keepAliveMessage_);
            lastKeepAlive_ = now;
        }
    }
    auto service = getActiveService();
    if (!service) return false;
    const int serviceTimeout = service->getIdleTimeoutSeconds();
    // The service's step has its own clock, started at construction and independent of traffic.
    // Unlike the limits above, it is due when the time is reached, not when it is passed.
    if (serviceTimeout < 1 || (now - lastServiceIdle_.load()) / 1000 < serviceTimeout) return false;
    lastServiceIdle_ = now;
    return service->idle();
}

// Without "Isolate" the context's lists stay untouched. With it, each is cut down to one name, and
// the same cipher, MAC and compression serve both directions. The lists belong to the context, so
// the cut reaches whoever else uses that context.
void TransportProtocol::checkAlgorithms() {
    auto& config = *configuration_;
    if (!config.getBoolean("Isolate", false)) return;
    const std::string kex = config.getProperty("IsolatedKex", "ecdh-sha2-nistp256");
    const std::string cipher = config.getProperty("IsolatedCipher", "aes128-ctr");
    const std::string mac = config.getProperty("IsolatedMac", "hmac-sha1");
    const std::string compression = config.getProperty("IsolatedCompression", "none");
    const std::string publicKey = config.getProperty("IsolatedPublicKey", "ssh-rsa");
    context_->supportedKeyExchanges().removeAllBut(kex);
    context_->supportedCiphersCS().removeAllBut(cipher);
    context_->supportedCiphersSC().removeAllBut(cipher);
    context_->supportedMacsCS().removeAllBut(mac);
    context_->supportedMacsSC().removeAllBut(mac);
    context_->supportedCompressionsCS().removeAllBut(compression);
    context_->supportedCompressionsSC().removeAllBut(compression);
    context_->supportedPublicKeys().removeAllBut(publicKey);
}

void TransportProtocol::completeKeyExchange(SshKeyExchange&) {
    {
        // The two payloads have different guards, taken one after the other and never nested.
        std::lock_guard<std::recursive_mutex> lock(sendLock_);
        localKexInit_.clear();
    }
    NegotiatedAlgorithms names;
    {
        std::lock_guard<std::mutex> lock(kexStateLock_);
        remoteKexInit_.clear();
        // Copied so that the event below can be built and fired without the lock; a listener that
        // asks for the negotiated algorithms would otherwise block on this non-recursive mutex.
        names = negotiated_;
    }
    // Has to come after the block above, since it takes kexStateLock_ itself.
    markFirstKexComplete();
    auto event = transportEvent(*this, common::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, true);
    event->addAttribute("USING_PUBLICKEY", names.publicKey);
    event->addAttribute("USING_KEY_EXCHANGE", names.keyExchange);
    event->addAttribute("USING_CS_CIPHER", names.cipherCS);
    event->addAttribute("USING_SC_CIPHERC", names.cipherSC);
    event->addAttribute("USING_CS_MAC", names.macCS);
    event->addAttribute("USING_SC_MAC", names.macSC);
    event->addAttribute("USING_CS_COMPRESSION", names.compressionCS);
    event->addAttribute("USING_SC_COMPRESSION", names.compressionSC);
    common::EventServiceImplementation::getInstance().fireEvent(event);
    // The state changes after the event has been fired, so listeners called during it still see
    // KEY_EXCHANGE.
    transportState_ = CONNECTED;
    // Messages held back during a re-key may go now.
    if (auto socket = socketConnection()) socket->flagWrite();
}

}  // namespace quorlin::ssh
