// The binary packet protocol (RFC 4253 section 6) in its three forms: the original one (MAC over
// the plain packet, everything encrypted; a tag cipher such as AES-GCM leaves the length in
// clear), encrypt-then-MAC (length in clear, MAC over the encrypted packet) and
// "chacha20-poly1305@openssh.com" (length encrypted with a key of its own). The form follows from
// the components of the direction, chosen again for every packet.
//
// Both sides work in place: the encoder frames a payload already written into the socket buffer,
// the decoder assembles a packet in one buffer of its own, sized once for the largest packet the
// transport accepts. Nothing is allocated per packet unless compression is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshCompression.h"
#include "common/ssh/components/SshHmac.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {
class ByteBuffer;
class ChaCha20Poly1305;
}  // namespace quorlin::common

namespace quorlin::ssh {

// A packet length the transport refuses: the decoder raises it (message "Disconnected") after the
// transport has been asked to disconnect with disconnectText().
class PacketLengthException : public common::IOException {
public:
    PacketLengthException(std::string disconnectText)
        : common::IOException(std::string("Disconnected")), text_(std::move(disconnectText)) {}
    const std::string& disconnectText() const { return text_; }
    const char* typeName() const noexcept override { return "IOException"; }

private:
    std::string text_;
};

class PacketEncoder {
public:
    // Payloads are written this far into the buffer, so that the packet header fits before them.
    static constexpr std::size_t PAYLOAD_OFFSET = 5;

    // Takes the cipher and MAC of a new key exchange; a cipher that carries its own tag leaves
    // no MAC (the MAC of an earlier exchange is dropped). Compression is set on its own.
    void setKeys(std::unique_ptr<common::SshCipher> cipher, std::unique_ptr<common::SshHmac> mac);
    void setCompression(std::unique_ptr<common::SshCompression> compression);

    // Frames the payload that lies in `buffer` from PAYLOAD_OFFSET to the buffer's position into
    // one packet from index 0; on return the position is just after the packet's last byte.
    void encode(common::ByteBuffer& buffer, std::uint32_t sequenceNo);
    // The last step of encode(): protects the packet that lies from index 0 of `packet` (its 4
    // length bytes, then packetLength bytes of padding length, payload and padding) as the keys
    // ask: writes the length, encrypts, and puts the MAC or tag right after the packet.
    void seal(std::span<std::uint8_t> packet, std::size_t packetLength, std::uint32_t sequenceNo);
    // Bytes of MAC or tag after each packet.
    std::size_t macLength() const;

private:
    std::unique_ptr<common::SshCipher> cipher_;
    std::unique_ptr<common::SshHmac> mac_;
    std::unique_ptr<common::SshCompression> compression_;
    common::ChaCha20Poly1305* chacha_ = nullptr;
};

class PacketDecoder {
public:
    // Room kept after the largest packet for its MAC or tag (HMAC-SHA-512 is the longest).
    static constexpr std::size_t MAX_MAC_LENGTH = 64;

    // Accepts packets whose 4 length bytes plus packet length are at most maximumPacketLength.
    explicit PacketDecoder(std::size_t maximumPacketLength);

    void setKeys(std::unique_ptr<common::SshCipher> cipher, std::unique_ptr<common::SshHmac> mac);
    void setCompression(std::unique_ptr<common::SshCompression> compression);

    // True while no packet is partly received.
    bool expectingHeader() const { return expectingHeader_; }
    // Bytes the header stage takes at once: the first cipher block, or 4 where the length is
    // read on its own.
    std::size_t headerSize() const;
    // Whether decode() can make progress with the bytes `available` in the socket buffer.
    bool canDecode(std::size_t available) const {
        return expectingHeader_ ? available >= headerSize() : available > 0;
    }

    // Takes from `in` as many bytes as the current packet still needs. True once the packet is
    // complete, verified, decrypted and decompressed (payload() holds it); false when more bytes
    // are needed. Lengths, padding and block alignment are checked before anything is copied; a
    // bad packet raises IOException (PacketLengthException for a length the transport refuses).
    bool decode(common::ByteBuffer& in, std::uint32_t sequenceNo);
    // The payload of the packet just completed; valid until the next decode() or reset().
    std::span<const std::uint8_t> payload() const { return payload_; }
    // Ready for the next packet.
    void reset();

    // Bytes of the current packet still missing and already held (for trace lines).
    std::size_t pendingBytes() const { return bytesToRead_; }
    std::size_t receivedBytes() const { return readOffset_; }

private:
    enum class Format { Original, Tag, Etm, ChaCha };
    Format format() const;
    void readHeader(common::ByteBuffer& in, std::uint32_t sequenceNo);
    void checkLength(std::int32_t packetLength) const;
    void checkPadding() const;
    void complete(std::uint32_t sequenceNo);

    const std::size_t maximumPacketLength_;
    std::vector<std::uint8_t> buffer_;
    std::unique_ptr<common::SshCipher> cipher_;
    std::unique_ptr<common::SshHmac> mac_;
    std::unique_ptr<common::SshCompression> compression_;
    common::ChaCha20Poly1305* chacha_ = nullptr;
    std::size_t blockSize_ = 8;
    std::size_t macLength_ = 0;
    bool expectingHeader_ = true;
    std::size_t readOffset_ = 0;
    std::size_t bytesToRead_ = 0;
    std::uint32_t packetLength_ = 0;
    std::vector<std::uint8_t> uncompressed_;
    std::span<const std::uint8_t> payload_;
};

}  // namespace quorlin::ssh
