// The "chacha20-poly1305@openssh.com" packet cipher: the packet length is encrypted with one
// ChaCha20 key, the rest of the packet with another, and both are authenticated by a Poly1305
// tag. ChaCha20 and Poly1305 are our own code (RFC 8439).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/ssh/components/AbstractSshCipher.h"
#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/vask/ChaCha20Poly1305Kernels.h"
#include "common/util/Exceptions.h"
#include "common/util/UnsignedInteger64.h"

namespace quorlin::common {

class ChaCha20Poly1305 : public AbstractSshCipher {
public:
    static constexpr int TAG_LENGTH = 16;

    ChaCha20Poly1305();
    ~ChaCha20Poly1305() override;

    int getBlockSize() const override { return 8; }
    int getKeyLength() const override { return 64; }
    int getMacLength() const override { return TAG_LENGTH; }
    bool isMAC() const override { return true; }
    // Key data bytes 0-31 are the main key, 32-63 the header key; the IV is not used. Fewer than
    // 64 bytes of key data raise IllegalArgumentException.
    void init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) override;
    // Encrypts and tags, or verifies and decrypts, one whole packet in place: `length` is the
    // packet length plus 16, srcOffset the index after the 4 encrypted length bytes, and the tag
    // follows the packet. A wrong tag raises IOException "Corrupt authentication tag" and
    // leaves the buffer as it was. Must follow the length operation of the same packet.
    void transform(std::span<const std::uint8_t> src, std::size_t srcOffset,
                   std::span<std::uint8_t> dst, std::size_t dstOffset, int length) override;

    // The 4 encrypted length bytes of a packet to send with this sequence number.
    std::array<std::uint8_t, 4> writePacketLength(int packetLength, const UnsignedInteger64& sequenceNo);
    // Decrypts the first 4 bytes of the buffer (not changed) as the packet length.
    int readPacketLength(std::span<const std::uint8_t> buffer, const UnsignedInteger64& sequenceNo);

    class ChaCha20 {
    public:
        QUORLIN_DECLARE_ERROR(WrongKeySizeException, Exception)
        QUORLIN_DECLARE_ERROR(WrongNonceSizeException, Exception)

        // A 32-byte key; an 8-byte nonce (64-bit block counter in words 12-13) or a 12-byte
        // nonce (RFC 8439 layout, 32-bit counter in word 12).
        ChaCha20(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                 std::uint32_t counter);
        ~ChaCha20();
        ChaCha20(const ChaCha20&) = delete;
        ChaCha20& operator=(const ChaCha20&) = delete;

        // XORs length bytes of src from srcOffset with the key stream into dst from dstOffset
        // (encrypts and decrypts alike). Ranges outside the spans raise IndexOutOfBoundsException.
        void encrypt(std::span<std::uint8_t> dst, std::size_t dstOffset,
                     std::span<const std::uint8_t> src, std::size_t srcOffset, std::size_t length);
        void encrypt(std::uint8_t* dst, const std::uint8_t* src, std::size_t length) noexcept;

        const std::uint32_t* state() const noexcept { return state_; }

    private:
        std::uint32_t state_[16];
    };

    class Poly1305 {
    public:
        Poly1305() = default;
        ~Poly1305();
        Poly1305(const Poly1305&) = delete;
        Poly1305& operator=(const Poly1305&) = delete;

        void init(std::span<const std::uint8_t> key);
        // A key that is not 32 bytes raises IllegalArgumentException "Poly1305 key must be 256 bits.".
        void setKey(std::span<const std::uint8_t> key);
        void update(std::span<const std::uint8_t> data, std::size_t offset, std::size_t length);
        void update(const std::uint8_t* data, std::size_t length) noexcept;
        // Writes the 16-byte tag at the offset and starts over; returns 16. Fewer than 16 bytes
        // of room raise IOException "Output buffer is too short.".
        int doFinal(std::span<std::uint8_t> output, std::size_t offset);
        void reset() noexcept;

    private:
        chacha_poly::Poly1305State st_{};
        std::uint32_t k_[4] = {0, 0, 0, 0};
        std::uint8_t block_[16] = {};
        std::size_t fill_ = 0;
    };

    class ChaCha20Poly1305Factory : public SimpleComponentFactory<SshCipher, ChaCha20Poly1305> {
    public:
        std::vector<std::string> getKeys() const override { return {"chacha20-poly1305@openssh.com"}; }
    };

private:
    void doEncrypt(std::span<const std::uint8_t> src, std::size_t srcOffset,
                   std::span<std::uint8_t> dst, std::size_t dstOffset, std::size_t length);
    void doDecrypt(std::span<const std::uint8_t> src, std::size_t srcOffset,
                   std::span<std::uint8_t> dst, std::size_t dstOffset, std::size_t length);
    void transformPayload(const std::uint8_t* src, std::uint8_t* dst, std::size_t length);
    std::array<std::uint8_t, 32> generatePoly1305Key();
    std::array<std::uint8_t, 16> generatePoly1305Tag(const std::array<std::uint8_t, 32>& key,
                                                     const std::uint8_t* data, std::size_t length);
    std::array<std::uint8_t, 8> nonce() const { return currentSequenceNo_.toByteArray(); }

    int mode_ = 0;
    std::array<std::uint8_t, 32> headerKey_{};
    std::array<std::uint8_t, 32> mainKey_{};
    UnsignedInteger64 currentSequenceNo_ = UnsignedInteger64::zero();
};

}  // namespace quorlin::common
