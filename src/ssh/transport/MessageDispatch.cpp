// The transport's message dispatch: its own messages handled here, everything else offered to the
// client transport, then to the running key exchange, then queued for the active service. Strict
// key exchange is enforced here: until the peer's first SSH_MSG_NEWKEYS only KEXINIT (as the very
// first packet), the method's messages and NEWKEYS are taken; anything else ends the connection
// unprocessed.
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "common/util/Utils.h"
#include "nio/SocketConnection.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/ExtensionInfo.h"
#include "ssh/transport/KexInit.h"
#include "ssh/transport/TransportEvents.h"
#include "ssh/transport/TransportMessages.h"

namespace quorlin::ssh {

using common::Log;

namespace {
constexpr const char* kStrictKexViolation = "Strict KEX mode encountered a message that is not permitted at this time";

// Whether a KEXINIT payload announces strict key exchange; a payload that cannot be read does not.
bool announcesStrictKex(std::span<const std::uint8_t> payload) {
    try {
        return decodeKexInit(payload).keyExchanges.find(STRICT_KEX_SERVER) != std::string::npos;
    } catch (...) {
        return false;
    }
}
}  // namespace

bool TransportProtocol::strictKexViolation(int messageId) {
    if (!strictKex_.load() || newKeysReceived_.load()) return false;
    if (Log::isDebugEnabled()) Log::debug("Message id {} is not permitted before the first SSH_MSG_NEWKEYS", messageId);
    disconnect(DisconnectReasons::PROTOCOL_ERROR, std::string(kStrictKexViolation));
    return true;
}

void TransportProtocol::processMessage(std::span<const std::uint8_t> payload, std::uint64_t sequenceNo) {
    resetIdleState();
    if (payload.empty()) throw common::IOException("Invalid transport protocol message");
    const int messageId = static_cast<std::int8_t>(payload[0]);
    if (Log::isTraceEnabled()) {
        Log::raw(common::Log::Level::TRACE, common::Utils::bytesToHex(payload, 0, payload.size(), 32, true, true), true);
        Log::debug("Processing transport protocol message id {}", messageId);
    }
    const bool firstPacket = incomingPacketsTotal_.load() == 0;
    switch (messageId) {
        case SshMessages::SSH_MSG_DISCONNECT: {
            common::ByteArrayReader reader(payload);
            reader.skip(5);
            const std::string description = reader.readString();
            if (Log::isDebugEnabled()) Log::debug("Recieved SSH_MSG_DISCONNECT {}", IdentificationReader::printable(description));
            {
                std::lock_guard<std::recursive_mutex> lock(lock_);
                if (closeReason_.empty())
                    closeReason_ = "The server disconnected: " + IdentificationReader::printable(description);
            }
            auto self = shared_from_this();
            queueTask(eventsQueue(), [self, description] {
                auto event = transportEvent(*self, common::EventCodes::EVENT_RECEIVED_DISCONNECT, true);
                event->addAttribute("REASON", description);
                if (self->disconnectStarted_.load())
                    event->addAttribute("OP_STARTED", std::chrono::system_clock::time_point(
                                                          std::chrono::milliseconds(self->disconnectStartedAt_.load())));
                event->addAttribute("OP_FINISHED", std::chrono::system_clock::now());
                common::EventServiceImplementation::getInstance().fireEvent(event);
            });
            if (auto socket = socketConnection()) socket->closeConnection(true);
            return;
        }
        case SshMessages::SSH_MSG_IGNORE:
            if (strictKexViolation(messageId)) return;
            if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_IGNORE");
            return;
        case SshMessages::SSH_MSG_UNIMPLEMENTED:
            if (strictKexViolation(messageId)) return;
            if (Log::isDebugEnabled()) {
                common::ByteArrayReader reader(payload);
                reader.skip(1);
                Log::debug("Received SSH_MSG_UNIMPLEMENTED for sequence {}", reader.readInt());
            }
            if (common::text::toLowerAscii(common::SystemProperties::get("mirvane.failOnUnimplemented", "false")) == "true")
                throw common::IllegalStateException(std::string("SSH_MSG_UNIMPLEMENTED message returned by remote"));
            return;
        case SshMessages::SSH_MSG_DEBUG:
            if (strictKexViolation(messageId)) return;
            if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_DEBUG");
            return;
        case SshMessages::SSH_MSG_EXT_INFO:
            if (strictKexViolation(messageId)) return;
            if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_EXT_INFO");
            receiveExtensionInfo(payload);
            return;
        case SshMessages::SSH_MSG_KEXINIT:
            if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_KEX_INIT");
            // In strict mode the KEXINIT of the first exchange must be the very first packet.
            if (!firstKexComplete_.load() && (strictKex_.load() || announcesStrictKex(payload)) &&
                (!firstPacket || kexInitReceived_.load())) {
                strictKex_ = true;
                disconnect(DisconnectReasons::PROTOCOL_ERROR, std::string(kStrictKexViolation));
                return;
            }
            kexInitReceived_ = true;
            performKeyExchange(payload);
            return;
        case SshMessages::SSH_MSG_NEWKEYS: {
            if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_NEWKEYS");
            // NEWKEYS ends an exchange whose method holds K and H, once: keys made from anything
            // less would be known to anyone watching.
            auto method = methodAwaitingNewKeys();
            if (!method) {
                if (strictKex_.load()) {
                    disconnect(DisconnectReasons::PROTOCOL_ERROR, std::string(kStrictKexViolation));
                    return;
                }
                throw common::IOException(std::string("SSH_MSG_NEWKEYS arrived when no key exchange awaited it"));
            }
            onNewKeysReceived(*method);
            return;
        }
        default:
            break;
    }

    const bool strictPhase = strictKex_.load() && !newKeysReceived_.load();
    if (ignoreNextKexPacket_ && transportState_.load() == KEY_EXCHANGE) {
        ignoreNextKexPacket_ = false;
        if (Log::isDebugEnabled()) Log::debug("Ignoring message id {}: the peer guessed the key exchange wrongly", messageId);
        return;
    }
    if (!strictPhase && processTransportMessage(messageId, payload)) return;
    if (transportState_.load() == KEY_EXCHANGE) {
        auto method = getKeyExchange();
        if (!method) throw common::IOException("Message id " + std::to_string(messageId) +
                                               " arrived before a key exchange was started");
        if (method->processMessage(payload)) return;
    }
    if (strictPhase) {
        strictKexViolation(messageId);
        return;
    }
    // The server compresses from the packet after USERAUTH_SUCCESS on, and that packet may be in
    // this very read: delayed incoming compression cannot wait for the service's queue.
    if (messageId == SshMessages::SSH_MSG_USERAUTH_SUCCESS && !postAuthCompression_.load())
        if (auto service = getActiveService(); service && service->takesAuthenticationSuccess())
            enableIncomingPostAuthCompression();
    if (Log::isTraceEnabled()) Log::trace("Posting mesage id {} to active service for processing", messageId);
    auto self = shared_from_this();
    queueTask(activeServiceQueue(), [self, message = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end()),
                                     messageId, sequenceNo] {
        if (Log::isTraceEnabled()) Log::trace("Processing active service message id {}", messageId);
        try {
            auto service = self->getActiveService();
            if (service && service->processMessage(message)) return;
            if (Log::isDebugEnabled()) Log::debug("Unimplemented Message id={}", messageId);
            self->postMessage(std::make_shared<UnimplementedMessage>(sequenceNo));
        } catch (const common::IOException& e) {
            self->disconnect(DisconnectReasons::PROTOCOL_ERROR, e.getMessage());
        } catch (const common::SshException& e) {
            self->disconnect(DisconnectReasons::PROTOCOL_ERROR, e.getMessage());
        }
    });
}

}  // namespace quorlin::ssh
