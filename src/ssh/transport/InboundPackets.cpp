// The inbound packet loop: the bytes of one read become packets, each numbered, dispatched and
// counted toward the re-key limits. A failure ends the loop with a disconnect, nothing after a
// disconnect is decoded, and nothing while the queued output is above its bound.
#include <cstdio>

#include "common/logger/Log.h"
#include "common/util/ByteBuffer.h"
#include "common/util/DateTime.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::ssh {

using common::Log;

namespace {
constexpr std::uint64_t kSequenceModulus = std::uint64_t{1} << 32;
}

bool TransportProtocol::processBinaryPackets(common::ByteBuffer& buffer) {
    try {
        for (;;) {
            const int state = transportState_.load();
            if (state < IDENTIFICATION || state > CONNECTED || disconnectStarted_.load()) break;
            // Output backed up: the rest waits in the buffer until it has drained (the socket is
            // not read meanwhile either).
            if (!wantsToRead()) break;
            bool complete;
            {
                std::lock_guard<std::mutex> lock(receiveLock_);
                if (!decoder_.canDecode(buffer.remaining())) break;
                complete = decoder_.decode(buffer, static_cast<std::uint32_t>(incomingSequence_.load()));
            }
            if (!complete) continue;
            const std::uint64_t sequence = incomingSequence_.load();
            incomingSequence_ = sequence + 1;
            const std::size_t length = decoder_.payload().size();
            struct Finish {
                TransportProtocol& t;
                std::size_t length;
                ~Finish() {
                    if (t.incomingSequence_.load() >= kSequenceModulus) t.incomingSequence_ = 0;
                    t.incomingBytesTotal_ += length;
                    t.incomingBytesSinceKex_ += length;
                    ++t.incomingPacketsSinceKex_;
                    ++t.incomingPacketsTotal_;
                    std::lock_guard<std::mutex> lock(t.receiveLock_);
                    t.decoder_.reset();
                }
            };
            {
                Finish finish{*this, length};
                processMessage(decoder_.payload(), sequence);
            }
            if (rekeyRunning() && !disconnectStarted_.load() && endStalledRekey(common::datetime::currentTimeMillis())) break;
            if (incomingBytesSinceKex_.load() >= static_cast<std::uint64_t>(context_->getKeyExchangeTransferLimit()) ||
                incomingPacketsSinceKex_.load() >= static_cast<std::uint64_t>(context_->getKeyExchangePacketLimit()))
                sendKeyExchangeInit();
        }
    } catch (...) {
        auto e = std::current_exception();
        // The peer is told no more than that; the caller and the log get the error itself.
        recordFailure(e);
        common::printErrorChain(e);
        if (Log::isInfoEnabled()) Log::info("Transport error {} {}", remoteHost_, common::errorMessage(e).value_or("null"));
        if (Log::isDebugEnabled()) Log::debug("Connection Error", e);
        try {
            std::rethrow_exception(e);
        } catch (const PacketLengthException& refused) {
            disconnect(DisconnectReasons::PROTOCOL_ERROR, refused.disconnectText());
        } catch (...) {
        }
        const int state = transportState_.load();
        if (state >= IDENTIFICATION && state <= CONNECTED && !disconnectStarted_.load())
            disconnect(DisconnectReasons::PROTOCOL_ERROR, std::string("The application encountered an error"));
        return true;
    }
    if (Log::isTraceEnabled()) {
        if (decoder_.expectingHeader())
            Log::trace("Transport protocol is expecting another packet");
        else
            Log::trace("Transport protocol still has " + std::to_string(decoder_.pendingBytes()) +
                       " bytes of data to complete packet with " + std::to_string(decoder_.receivedBytes()) +
                       " bytes already received requiresWrite=false");
    }
    return false;
}

}  // namespace quorlin::ssh
