// The transport's side of the identification exchange: our line queued once, the peer's line
// read and judged, and the first KEXINIT once both lines are through.
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Text.h"
#include "nio/SocketConnection.h"
#include "ssh/transport/TransportEvents.h"
#include "ssh/transport/TransportMessages.h"

namespace quorlin::ssh {

using common::Log;

// Two callers in the shown code, startBinaryProtocol and performKeyExchange, may both get here.
// The flag is tested and set under one hold of lock_, so the first caller posts the line and later
// ones return. The message is posted after the lock is released.
void TransportProtocol::sendLocalIdentification() {
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (localIdentificationPosted_) return;
        localIdentificationPosted_ = true;
    }
    postMessage(std::make_shared<IdentificationMessage>(*this));
}

// Bytes go to the identification reader until the peer's line is accepted, then straight to the
// packet loop. The reader leaves what follows the LF in the buffer, so a KEXINIT that came in the
// same read as the line is not lost.
void TransportProtocol::negotiateProtocol(common::ByteBuffer& buffer) {
    if (remoteIdentificationAccepted_.load()) {
        processBinaryPackets(buffer);
        return;
    }
    try {
        bool lineComplete;
        {
            std::lock_guard<std::recursive_mutex> lock(lock_);
            lineComplete = remoteIdentification_.read(buffer);
        }
        if (!lineComplete) return;
        if (!startBinaryProtocol()) return;
        // The first KEXINIT must not overtake our identification line. If that line is still
        // queued, nothing is sent here, the remaining bytes stay in the buffer, and
        // identificationSent starts the exchange instead.
        if (localIdentificationSent_.load()) {
            sendKeyExchangeInit();
            processBinaryPackets(buffer);
        }
    } catch (...) {
        auto e = std::current_exception();
        // A peer that never sends a usable line is told nothing: the socket just closes.
        if (Log::isInfoEnabled())
            Log::info("Closing connection to {}: {}", remoteHost_, common::errorMessage(e).value_or("null"));
        if (Log::isDebugEnabled()) Log::debug("Bad value in negotiation string!", e);
        if (auto socket = socketConnection()) socket->closeConnection(true);
    }
}

bool TransportProtocol::startBinaryProtocol() {
    std::string line;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        line = remoteIdentification_.line();
    }
    if (Log::isInfoEnabled())
        Log::info("Connnection {}:{} identifies itself as {}", remoteHost_, remotePort_,
                  IdentificationReader::printable(line));
    // Our line is queued before the peer's version is judged, so this also happens for a peer that
    // is refused just below.
    sendLocalIdentification();
    if (IdentificationReader::isSupportedVersion(line)) {
        if (Log::isDebugEnabled()) Log::debug("Remote client version OK");
        remoteIdentificationAccepted_ = true;
        auto event = transportEvent(*this, common::EventCodes::EVENT_NEGOTIATED_PROTOCOL, true);
        event->addAttribute("OP_STARTED", started_);
        event->addAttribute("OP_FINISHED", std::chrono::system_clock::now());
        common::EventServiceImplementation::getInstance().fireEvent(event);
        return true;
    }
    if (Log::isDebugEnabled()) Log::debug("Remote client reported an invalid protocol version!");
    if (auto socket = socketConnection()) socket->closeConnection(true);
    return false;
}

void TransportProtocol::identificationSent() {
    if (Log::isDebugEnabled()) Log::debug("Sent local identification string {}", common::text::trim(getLocalIdentification()));
    // Set before the other flag is read, as startBinaryProtocol sets its own flag before
    // negotiateProtocol reads this one. Whichever side finishes second therefore sees both. If
    // both see them, the second sendKeyExchangeInit finds localKexInit_ filled and builds no
    // other.
    localIdentificationSent_ = true;
    if (remoteIdentificationAccepted_.load()) sendKeyExchangeInit();
}

bool TransportProtocol::IdentificationMessage::writeMessageIntoBuffer(common::ByteBuffer& buffer) {
    // The line goes out as raw text and nothing is appended, so it must already carry its line
    // end.
    const std::string line = transport_.getLocalIdentification();
    buffer.put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    return true;
}

void TransportProtocol::IdentificationMessage::messageSent(std::int64_t) { transport_.identificationSent(); }

}  // namespace quorlin::ssh
