// Starting a key exchange: the own KEXINIT built once per exchange, whoever starts it.
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteBuffer.h"
#include "common/util/DateTime.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/KexInit.h"
#include "ssh/transport/TransportMessages.h"

namespace quorlin::ssh {

using common::Log;

void TransportProtocol::sendKeyExchangeInit() {
    bool ioFailure = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sendLock_);
        // A closing connection starts no key exchange: its DISCONNECT would wait behind it, and no
        // reply is read any more.
        if (transportState_.load() == DISCONNECTED || disconnectStarted_.load()) return;
        outgoingBytesSinceKex_ = 0;
        outgoingPacketsSinceKex_ = 0;
        incomingBytesSinceKex_ = 0;
        incomingPacketsSinceKex_ = 0;
        if (transportState_.exchange(KEY_EXCHANGE) != KEY_EXCHANGE) kexStartedAt_ = common::datetime::currentTimeMillis();
        if (!localKexInit_.empty()) return;
        try {
            localKexInit_ = TransportProtocolHelper::generateKexInit(*context_, true, EXT_INFO_CLIENT, STRICT_KEX_CLIENT);
            // Messages of an earlier exchange never go out; a disconnect still does.
            std::erase_if(kexQueue_, [this](const QueuedMessage& m) {
                const common::SshMessage& message = *m.message;
                if (typeid(message) == typeid(DisconnectMessage)) return false;
                countTaken(m, true);
                return true;
            });
            if (Log::isDebugEnabled()) Log::debug("Posting SSH_MSG_KEX_INIT");
            postMessage(std::make_shared<KexInitMessage>(*this), true);
        } catch (const common::SshException&) {
            disconnect(DisconnectReasons::BY_APPLICATION, std::string("Internal error"));
            return;
        } catch (const common::IOException&) {
            ioFailure = true;
        }
    }
    if (ioFailure) disconnect(DisconnectReasons::PROTOCOL_ERROR, std::string("Failed to create SSH_MSG_KEX_INIT"));
}

bool TransportProtocol::KexInitMessage::writeMessageIntoBuffer(common::ByteBuffer& buffer) {
    std::lock_guard<std::recursive_mutex> lock(transport_.sendLock_);
    buffer.put(std::span<const std::uint8_t>(transport_.localKexInit_));
    return true;
}

void TransportProtocol::KexInitMessage::messageSent(std::int64_t) {
    if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_KEX_INIT");
}

}  // namespace quorlin::ssh
