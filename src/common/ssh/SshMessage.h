// An outgoing SSH message: it writes its payload (message number first) into the transport's
// buffer when its turn comes, and is told the packet's sequence number once the packet has left.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlin::common {

class ByteBuffer;

class SshMessage {
public:
    virtual ~SshMessage() = default;
    // Called once the packet carrying the message has been written to the socket.
    virtual void messageSent(std::int64_t sequenceNo) = 0;
    // Puts the payload at the buffer's position; true when a message was written.
    virtual bool writeMessageIntoBuffer(ByteBuffer& buffer) = 0;
    // Bytes the message holds beyond the object itself (data, texts), counted by the transport
    // against the bound of its outgoing queue while the message waits.
    virtual std::size_t heldBytes() const { return 0; }
};

}  // namespace quorlin::common
