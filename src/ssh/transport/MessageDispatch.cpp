// The transport's message dispatch: its own messages handled here, everything else offered to the
// client transport, then to the running key exchange, then queued for the active service. Strict
// key exchange is enforced here: until the peer's first SSH_MSG_NEWKEYS only KEXINIT (as the very
// first packet), the method's messages and NEWKEYS are taken; anything else ends the connection
// unprocessed.
//
// Between the peer's KEXINIT and its NEWKEYS only the transport's and the key exchange's messages
// (1 to 49) may come, and no second KEXINIT (RFC 4253 section 7.1); anything else ends the
// connection with a protocol error, unprocessed. Only then does the running method see messages:
// before the peer's KEXINIT of a re-key we started, and after its NEWKEYS, they belong to the
// service, never to a method that has finished.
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
constexpr int kLastKeyExchangeMessage = 49;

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
    if (authExtInfo_ && messageId != SshMessages::SSH_MSG_EXT_INFO) takeAuthExtensionInfo(messageId);
    switch (messageId) {
        case SshMessages::SSH_MSG_DISCONNECT: {
            common::ByteArrayReader reader(payload);
            reader.skip(5);
            const std::string description = reader.readString();
            // The server's text goes into log lines and the caller's error escaped and cut.
            const std::string printable = common::text::peerText(common::text::trimView(description));
            if (Log::isDebugEnabled()) Log::debug("Recieved SSH_MSG_DISCONNECT {}", printable);
            {
                std::lock_guard<std::recursive_mutex> lock(lock_);
                if (closeReason_.empty()) closeReason_ = "The server disconnected: " + printable;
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
            receiveExtensionInfo(payload, sequenceNo);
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
            if (peerKexRunning_.load()) {
                disconnect(DisconnectReasons::PROTOCOL_ERROR, std::string("SSH_MSG_KEXINIT arrived again during a key exchange"));
                return;
            }
            kexInitReceived_ = true;
            peerKexRunning_ = true;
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
            peerKexRunning_ = false;
            // RFC 8308: the server's first packet after its first NEWKEYS may be EXT_INFO.
            if (!newKeysReceived_.load()) extInfoPacket_ = incomingPacketsTotal_.load() + 1;
            onNewKeysReceived(*method);
            return;
        }
        default:
            break;
    }

    const bool strictPhase = strictKex_.load() && !newKeysReceived_.load();
    const bool inPeerKex = peerKexRunning_.load();
    if (inPeerKex && (messageId < 1 || messageId > kLastKeyExchangeMessage)) {
        if (!strictKexViolation(messageId))
            disconnect(DisconnectReasons::PROTOCOL_ERROR,
                       "Message id " + std::to_string(messageId) + " is not permitted during a key exchange");
        return;
    }
    if (ignoreNextKexPacket_ && inPeerKex) {
        ignoreNextKexPacket_ = false;
        if (Log::isDebugEnabled()) Log::debug("Ignoring message id {}: the peer guessed the key exchange wrongly", messageId);
        return;
    }
    if (!strictPhase && processTransportMessage(messageId, payload)) return;
    if (inPeerKex) {
        if (auto method = getKeyExchange(); method && method->processMessage(payload)) return;
    } else if (transportState_.load() == KEY_EXCHANGE && !kexInitReceived_.load()) {
        throw common::IOException("Message id " + std::to_string(messageId) + " arrived before a key exchange was started");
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
    // The message counts against the queue bound until the service has handled it (or the task
    // is dropped unrun); a drop below the bound asks the socket to be read again.
    struct Waiting {
        Waiting(const std::shared_ptr<TransportProtocol>& t, std::size_t c) : transport(t), cost(c) { t->serviceBytes_ += c; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        std::weak_ptr<TransportProtocol> transport;
        const std::size_t cost;
        ~Waiting() {
            auto t = transport.lock();
            if (!t) return;
            const std::size_t before = t->getQueuedBytes();
            t->serviceBytes_ -= cost;
            if (before > MAX_QUEUED_BYTES && t->getQueuedBytes() <= MAX_QUEUED_BYTES)
                if (auto socket = t->socketConnection()) socket->flagWrite();
        }
    };
    auto self = shared_from_this();
    auto waiting = std::make_shared<Waiting>(self, QUEUED_MESSAGE_COST + payload.size());
    queueTask(activeServiceQueue(), [self, waiting, message = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end()),
                                     messageId, sequenceNo] {
        if (Log::isTraceEnabled()) Log::trace("Processing active service message id {}", messageId);
        PeerReplies replies(*self);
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

void TransportProtocol::replyUnimplemented(std::uint64_t sequenceNo) {
    PeerReplies replies(*this);
    if (peerKexRunning_.load())
        postMessage(std::make_shared<UnimplementedMessage>(sequenceNo), true);
    else
        postMessage(std::make_shared<UnimplementedMessage>(sequenceNo));
}

}  // namespace quorlin::ssh
