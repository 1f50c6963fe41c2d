/*
 * Turns outgoing payloads into protected SSH packets and incoming bytes back into payloads,
 * working in place. On the way out, encode() compresses and pads, then seal() writes the length,
 * encrypts and adds the MAC or tag. On the way in, decode() is called as bytes arrive: a header
 * stage learns and checks the length, a body stage collects the rest, and complete() verifies,
 * decrypts and decompresses. The installed cipher and MAC select the packet form, so keys may only
 * change between packets, and the decoder needs reset() after each completed packet.
 */
#include "ssh/transport/PacketCodecs.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/logger/Log.h"
#include "common/ssh/components/vask/ChaCha20Poly1305.h"
#include "common/util/ByteBuffer.h"
#include "common/util/SecureRandom.h"
#include "common/util/UnsignedInteger64.h"
#include "common/util/Utils.h"
#include "ssh/SshMessages.h"

namespace quorlin::ssh {

using common::ByteBuffer;
using common::IOException;

namespace {

void putUint32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Each byte is widened before its shift; a plain uint8_t would promote to signed int, and << 24
// could reach the sign bit.
std::uint32_t getUint32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// RFC 4253: at least 4 bytes of padding, bringing `covered` + padding to a multiple of the block.
std::size_t paddingFor(std::size_t covered, std::size_t blockSize) {
    // The outer modulus keeps the padding at 4, not 4 + blockSize, when covered + 4 is already a
    // multiple. The result is at most blockSize + 3.
    return 4 + (blockSize - (covered + 4) % blockSize) % blockSize;
}

common::ChaCha20Poly1305* asChaCha(common::SshCipher* cipher) {
    return dynamic_cast<common::ChaCha20Poly1305*>(cipher);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoder

void PacketEncoder::setKeys(std::unique_ptr<common::SshCipher> cipher, std::unique_ptr<common::SshHmac> mac) {
    // The cipher is stored first because the next two lines read it. chacha_ is a non-owning alias
    // into cipher_ and must be refreshed whenever the cipher is replaced, or it would dangle.
    cipher_ = std::move(cipher);
    mac_ = cipher_ && cipher_->isMAC() ? nullptr : std::move(mac);
    chacha_ = asChaCha(cipher_.get());
}

void PacketEncoder::setCompression(std::unique_ptr<common::SshCompression> compression) {
    // Null switches compression off, since encode() tests the pointer for each packet.
    compression_ = std::move(compression);
}

void PacketEncoder::encode(ByteBuffer& buffer, std::uint32_t sequenceNo) {
    // Without this check the unsigned subtraction below would wrap to a huge payload length.
    if (buffer.position() < PAYLOAD_OFFSET) throw IOException("Outgoing payload is missing its header room");
    std::uint8_t* base = buffer.array();
    const std::size_t capacity = buffer.capacity();
    std::size_t n = buffer.position() - PAYLOAD_OFFSET;

    if (common::Log::isTraceEnabled() && !chacha_ && !(mac_ && mac_->isETM()) && n > 0 &&
        !(base[PAYLOAD_OFFSET] >= SshMessages::FIRST_USERAUTH && base[PAYLOAD_OFFSET] <= SshMessages::LAST_USERAUTH)) {
        // User-authentication payloads carry secrets; they are never dumped.
        common::Log::raw(common::Log::Level::TRACE,
                         common::Utils::bytesToHex(std::span<const std::uint8_t>(base, capacity), PAYLOAD_OFFSET, n,
                                                   32, true, true),
                         true);
    }
    // Compression has to come before the padding is computed, because it changes n. The output
    // replaces the payload in the same buffer and may be longer than the input, hence the size
    // check.
    if (compression_) {
        auto compressed = compression_->compress(std::span<const std::uint8_t>(base, capacity), PAYLOAD_OFFSET, n);
        if (compressed.size() > capacity - PAYLOAD_OFFSET) throw IOException("Compressed payload does not fit the buffer");
        std::memcpy(base + PAYLOAD_OFFSET, compressed.data(), compressed.size());
        n = compressed.size();
    }

    const bool tag = cipher_ && cipher_->isMAC();
    const bool etm = !tag && mac_ && mac_->isETM();
    // Ciphers with a block smaller than 8, and no cipher at all, still align to 8.
    const std::size_t blockSize =
        chacha_ ? 8 : (cipher_ ? static_cast<std::size_t>(std::max(cipher_->getBlockSize(), 8)) : 8);
    // The original form pads the whole packet; the others leave the 4 length bytes out.
    const std::size_t padding = (chacha_ || tag || etm) ? paddingFor(n + 1, blockSize) : paddingFor(n + 5, blockSize);
    // Counts the padding length byte, payload and padding, but neither itself nor the MAC. With a
    // payload of 10 and blocks of 16, the original form pads 17 bytes, giving 28 (4 + 28 = 32);
    // encrypt-then-MAC and tag ciphers pad 5, giving 16.
    const std::size_t packetLength = n + padding + 1;
    const std::size_t macBytes = macLength();
    // Must precede the padding write, which would otherwise run past the end of the buffer.
    if (4 + packetLength + macBytes > capacity) throw IOException("Outgoing packet does not fit the buffer");

    base[4] = static_cast<std::uint8_t>(padding);
    common::SecureRandom::nextBytes(std::span<std::uint8_t>(base + PAYLOAD_OFFSET + n, padding));
    seal(std::span<std::uint8_t>(base, capacity), packetLength, sequenceNo);
    buffer.clear();
    buffer.position(4 + packetLength + macBytes);
}

std::size_t PacketEncoder::macLength() const {
    // A tag cipher reports its own tag length; setKeys() has left mac_ null in that case.
    if (cipher_ && cipher_->isMAC()) return static_cast<std::size_t>(cipher_->getMacLength());
    return mac_ ? static_cast<std::size_t>(mac_->getMacLength()) : 0;
}

void PacketEncoder::seal(std::span<std::uint8_t> packet, std::size_t packetLength, std::uint32_t sequenceNo) {
    const std::size_t packetEnd = 4 + packetLength;
    const std::size_t macBytes = macLength();
    // Repeated here because seal() is public and can be called without encode().
    if (packetEnd + macBytes > packet.size()) throw IOException("Outgoing packet does not fit the buffer");
    std::uint8_t* base = packet.data();
    const bool tag = cipher_ && cipher_->isMAC();
    const bool etm = !tag && mac_ && mac_->isETM();
    if (chacha_) {
        // This is the only call here that receives the sequence number, so it has to come before
        // transform(). The encrypted length goes into the packet first as well, because the tag
        // covers it.
        const auto length = chacha_->writePacketLength(static_cast<int>(packetLength),
                                                       common::UnsignedInteger64::fromUnsigned(sequenceNo));
        std::memcpy(base, length.data(), 4);
        // The count includes the room for the tag, unlike the tag cipher branch below, which
        // passes only the packet.
        chacha_->transform(packet, 4, packet, 4, static_cast<int>(packetLength + macBytes));
    } else if (etm) {
        putUint32(base, static_cast<std::uint32_t>(packetLength));
        // Encryption starts after the length field and runs before the MAC, which is computed over
        // the clear length and the ciphertext.
        if (cipher_) cipher_->transform(packet, 4, packet, 4, static_cast<int>(packetLength));
        mac_->generate(sequenceNo, packet, 0, packetEnd, packet, packetEnd);
    } else if (tag) {
        putUint32(base, static_cast<std::uint32_t>(packetLength));
        cipher_->transform(packet, 0, packet, 0, static_cast<int>(packetEnd));
    } else {
        putUint32(base, static_cast<std::uint32_t>(packetLength));
        // Here the MAC covers the plain packet, so it must be generated before the in-place
        // encryption destroys that text. The cipher stops at packetEnd and leaves the MAC itself
        // unencrypted.
        if (mac_) mac_->generate(sequenceNo, packet, 0, packetEnd, packet, packetEnd);
        if (cipher_) cipher_->transform(packet, 0, packet, 0, static_cast<int>(packetEnd));
    }
}

// ---------------------------------------------------------------------------------------------
// Decoder

PacketDecoder::PacketDecoder(std::size_t maximumPacketLength)
    : maximumPacketLength_(maximumPacketLength), buffer_(maximumPacketLength + MAX_MAC_LENGTH) {}

// Besides storing the components, this caches the block size and MAC length that the header and
// body stages count with. Calling it in the middle of a packet would make those counts disagree
// with the bytes already taken.
void PacketDecoder::setKeys(std::unique_ptr<common::SshCipher> cipher, std::unique_ptr<common::SshHmac> mac) {
    cipher_ = std::move(cipher);
    mac_ = cipher_ && cipher_->isMAC() ? nullptr : std::move(mac);
    chacha_ = asChaCha(cipher_.get());
    blockSize_ = cipher_ ? static_cast<std::size_t>(std::max(cipher_->getBlockSize(), 8)) : 8;
    macLength_ = cipher_ && cipher_->isMAC() ? static_cast<std::size_t>(cipher_->getMacLength())
                                             : (mac_ ? static_cast<std::size_t>(mac_->getMacLength()) : 0);
    // The constructor's room suffices for up to 64 MAC bytes. Growing the vector may move its
    // storage, which invalidates a payload() span into it.
    if (macLength_ > MAX_MAC_LENGTH) buffer_.resize(maximumPacketLength_ + macLength_);
}

void PacketDecoder::setCompression(std::unique_ptr<common::SshCompression> compression) {
    compression_ = std::move(compression);
}

PacketDecoder::Format PacketDecoder::format() const {
    // Tested first so that ChaCha20-Poly1305 gets its own form whatever its isMAC() answers.
    if (chacha_) return Format::ChaCha;
    if (cipher_ && cipher_->isMAC()) return Format::Tag;
    if (mac_ && mac_->isETM()) return Format::Etm;
    return Format::Original;
}

std::size_t PacketDecoder::headerSize() const {
    const auto f = format();
    // The tag form takes a whole block too, although its length field is readable after 4 bytes.
    return f == Format::ChaCha || f == Format::Etm ? 4 : blockSize_;
}

void PacketDecoder::reset() {
    // Until this is set again, decode() would skip the header stage and run complete() a second
    // time over the same, already processed buffer.
    expectingHeader_ = true;
    readOffset_ = 0;
    bytesToRead_ = 0;
    packetLength_ = 0;
    payload_ = {};
}

void PacketDecoder::checkLength(std::int32_t packetLength) const {
    // Wire values of 2^31 and above arrive here as negative numbers and are refused together with
    // zero.
    if (packetLength < 1) throw IOException("Client sent invalid message length of " + std::to_string(packetLength));
    // Widened to 64 bits so that adding 4 cannot overflow.
    const std::int64_t total = static_cast<std::int64_t>(packetLength) + 4;
    if (total > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()))
        throw PacketLengthException("Incoming packet length " + std::to_string(packetLength) + " is too small");
    // This bound is what keeps the later copies inside buffer_, which holds maximumPacketLength_
    // plus the MAC room.
    if (total > static_cast<std::int64_t>(maximumPacketLength_))
        throw PacketLengthException("Incoming packet length " + std::to_string(packetLength) +
                                    " exceeds maximum supported length of " + std::to_string(maximumPacketLength_));
    // What the cipher's blocks must cover: the whole packet in the original form, the part after
    // the length field in the others.
    const std::size_t covered = format() == Format::Original ? static_cast<std::size_t>(total)
                                                             : static_cast<std::size_t>(packetLength);
    // With blocks of 16, a length of 28 passes in the original form (32 covered) but fails in the
    // others (28 covered).
    if (covered % blockSize_ != 0)
        throw IOException("Incoming packet length " + std::to_string(packetLength) +
                          " is not a multiple of the cipher block size " + std::to_string(blockSize_));
}

void PacketDecoder::checkPadding() const {
    const std::uint32_t padding = buffer_[4];
    // The upper bound keeps the payload length in complete() from wrapping; padding of
    // packetLength_ - 1 is the largest accepted and means an empty payload. buffer_[4] must
    // already be decrypted.
    if (padding < 4 || padding >= packetLength_)
        throw IOException("Invalid padding length " + std::to_string(padding) + " in packet of length " +
                          std::to_string(packetLength_));
}

void PacketDecoder::readHeader(ByteBuffer& in, std::uint32_t sequenceNo) {
    const std::span<std::uint8_t> all(buffer_);
    const std::size_t header = headerSize();
    // Consumes the header from the input, so the caller must have checked that headerSize() bytes
    // are there.
    in.get(buffer_.data(), 0, header);
    std::int32_t length;
    switch (format()) {
        case Format::ChaCha:
            // As in the encoder, the sequence number is passed with the length and not with the
            // later transform().
            length = chacha_->readPacketLength(all, common::UnsignedInteger64::fromUnsigned(sequenceNo));
            break;
        case Format::Original:
            // Only the first block is decrypted now, to reveal the length. complete() continues
            // with the second block, so the cipher must carry its state across the two calls.
            if (cipher_) cipher_->transform(all, 0, all, 0, static_cast<int>(header));
            length = static_cast<std::int32_t>(getUint32(buffer_.data()));
            break;
        default:
            length = static_cast<std::int32_t>(getUint32(buffer_.data()));
            break;
    }
    // Checked before it is stored, so packetLength_ never holds a refused length.
    checkLength(length);
    packetLength_ = static_cast<std::uint32_t>(length);
    // In the original form the padding length is already decrypted: refuse it before reading on.
    if (format() == Format::Original) checkPadding();
    expectingHeader_ = false;
    readOffset_ = header;
    // With a length of 28, a 32-byte MAC and a 16-byte header, 4 + 28 + 32 - 16 = 48 bytes remain.
    // The subtraction cannot wrap, because the alignment check guarantees at least one full block.
    bytesToRead_ = 4 + packetLength_ + macLength_ - header;
}

bool PacketDecoder::decode(ByteBuffer& in, std::uint32_t sequenceNo) {
    if (expectingHeader_) {
        // Nothing is consumed here; a partial header stays in the input until enough bytes have
        // arrived.
        if (in.remaining() < headerSize()) return false;
        readHeader(in, sequenceNo);
    }
    // Zero remains when the header block was the whole packet and there is no MAC.
    if (bytesToRead_ > 0) {
        // Taking no more than this packet needs leaves the bytes of the next one in the input.
        const std::size_t n = std::min(bytesToRead_, in.remaining());
        if (n == 0) return false;
        in.get(buffer_.data(), readOffset_, n);
        readOffset_ += n;
        bytesToRead_ -= n;
        if (bytesToRead_ > 0) return false;
    }
    complete(sequenceNo);
    return true;
}

void PacketDecoder::complete(std::uint32_t sequenceNo) {
    const std::span<std::uint8_t> all(buffer_);
    const std::size_t packetEnd = 4 + packetLength_;
    switch (format()) {
        case Format::ChaCha:
            // In this form and the tag form, the count includes the received tag so that the
            // cipher can check it.
            chacha_->transform(all, 4, all, 4, static_cast<int>(packetLength_ + macLength_));
            checkPadding();
            break;
        case Format::Tag:
            cipher_->transform(all, 0, all, 0, static_cast<int>(packetEnd + macLength_));
            checkPadding();
            break;
        case Format::Etm:
            // The MAC is checked over the ciphertext, so a corrupt packet is rejected before
            // anything is decrypted.
            if (!mac_->verify(sequenceNo, all, 0, packetEnd, all, packetEnd)) throw IOException("Corrupt Mac on input");
            if (cipher_) cipher_->transform(all, 4, all, 4, static_cast<int>(packetLength_));
            checkPadding();
            break;
        case Format::Original:
            // The first block was decrypted by readHeader(); running it through the cipher again
            // would garble it. A one-block packet has nothing left to decrypt.
            if (cipher_ && packetEnd > blockSize_)
                cipher_->transform(all, blockSize_, all, blockSize_, static_cast<int>(packetEnd - blockSize_));
            // The MAC covers the plain text, so this has to follow the decryption.
            if (mac_ && !mac_->verify(sequenceNo, all, 0, packetEnd, all, packetEnd))
                throw IOException("Corrupt Mac on input");
            break;
    }
    // A length of 28 with 17 bytes of padding leaves 28 - 17 - 1 = 10 payload bytes.
    const std::size_t payloadLength = packetLength_ - buffer_[4] - 1;
    payload_ = std::span<const std::uint8_t>(buffer_.data() + 5, payloadLength);
    if (compression_) {
        // Kept in a member because payload_ is only a view; a local result would be gone when this
        // method returns.
        uncompressed_ = compression_->uncompress(buffer_, 5, payloadLength);
        payload_ = uncompressed_;
    }
}

}  // namespace quorlin::ssh
