/*
 * Encrypts and authenticates SSH packets with ChaCha20 and Poly1305. For each packet the length
 * operation comes first: it stores the sequence number, which serves as nonce for everything that
 * follows, and handles the 4 length bytes with the header key. transform then works on the rest
 * with the main key, taking the one-time Poly1305 key from keystream block 0 and the payload
 * stream from block 1 onwards. The tag is computed over ciphertext, so sending encrypts before
 * tagging and receiving checks the tag before decrypting. The bulk arithmetic is left to the
 * chacha_poly kernels, which work on the state arrays held here.
 */
#include "common/ssh/components/vask/ChaCha20Poly1305.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace quorlin::common {

namespace {

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 01 02
// 00 00 gives 0x0201.
inline std::uint32_t littleEndianToInt(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline void intToLittleEndian(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Compares length with the room left instead of adding offset and length, since that sum could
// wrap. With size 10 and offset 4, a length of 7 exceeds the remaining 6 and throws.
void checkRange(std::size_t size, std::size_t offset, std::size_t length, const char* what) {
    if (offset > size || length > size - offset) {
        throw IndexOutOfBoundsException(std::string(what) + " range " + std::to_string(offset) + "+" +
                                        std::to_string(length) + " exceeds " + std::to_string(size) +
                                        " bytes");
    }
}

// The low 26 bits, the width of one Poly1305 limb.
constexpr std::uint32_t M26 = 0x3FFFFFF;

}  // namespace

// ---- ChaCha20 ----

ChaCha20Poly1305::ChaCha20::ChaCha20(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> nonce, std::uint32_t counter) {
    if (key.size() != 32) throw WrongKeySizeException();
    if (nonce.size() != 8 && nonce.size() != 12) throw WrongNonceSizeException();
    state_[0] = 0x61707865;
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) state_[4 + i] = littleEndianToInt(key.data() + 4 * i);
    state_[12] = counter;
    // The shorter nonce leaves word 13 free as the high half of the block counter, which starts at
    // zero; the longer one fills that word with nonce bytes.
    if (nonce.size() == 8) {
        state_[13] = 0;
        state_[14] = littleEndianToInt(nonce.data());
        state_[15] = littleEndianToInt(nonce.data() + 4);
    } else {
        state_[13] = littleEndianToInt(nonce.data());
        state_[14] = littleEndianToInt(nonce.data() + 4);
        state_[15] = littleEndianToInt(nonce.data() + 8);
    }
}

// The state contains the key. OPENSSL_cleanse is used because a plain memset just before
// destruction may be optimised away.
ChaCha20Poly1305::ChaCha20::~ChaCha20() { OPENSSL_cleanse(state_, sizeof state_); }

void ChaCha20Poly1305::ChaCha20::encrypt(std::span<std::uint8_t> dst, std::size_t dstOffset,
                                         std::span<const std::uint8_t> src, std::size_t srcOffset,
                                         std::size_t length) {
    checkRange(src.size(), srcOffset, length, "Source");
    checkRange(dst.size(), dstOffset, length, "Destination");
    if (length == 0) return;
    encrypt(dst.data() + dstOffset, src.data() + srcOffset, length);
}

// Does no range check: the caller vouches for both pointers, as the overload above does through
// checkRange.
void ChaCha20Poly1305::ChaCha20::encrypt(std::uint8_t* dst, const std::uint8_t* src,
                                         std::size_t length) noexcept {
    chacha_poly::chacha20Xor(state_, dst, src, length);
}

// ---- Poly1305 ----

ChaCha20Poly1305::Poly1305::~Poly1305() {
    OPENSSL_cleanse(&st_, sizeof st_);
    OPENSSL_cleanse(k_, sizeof k_);
    OPENSSL_cleanse(block_, sizeof block_);
}

void ChaCha20Poly1305::Poly1305::init(std::span<const std::uint8_t> key) {
    setKey(key);
    reset();
}

void ChaCha20Poly1305::Poly1305::setKey(std::span<const std::uint8_t> key) {
    if (key.size() != 32) throw IllegalArgumentException("Poly1305 key must be 256 bits.");
    const std::uint8_t* k = key.data();
    // r with the clamping of RFC 8439, split into 26-bit limbs.
    st_.r[0] = littleEndianToInt(k) & 0x3FFFFFF;
    // Limb i starts at bit 26 * i. Limb 1 starts at bit 26, which is byte 3 plus a shift of 2;
    // limb 2 at bit 52, byte 6 plus 4; and so on. Each mask cuts to limb width and clamps in one
    // step.
    st_.r[1] = (littleEndianToInt(k + 3) >> 2) & 0x3FFFF03;
    st_.r[2] = (littleEndianToInt(k + 6) >> 4) & 0x3FFC0FF;
    st_.r[3] = (littleEndianToInt(k + 9) >> 6) & 0x3F03FFF;
    st_.r[4] = (littleEndianToInt(k + 12) >> 8) & 0x00FFFFF;
    // Modulo 2^130 - 5, 2^130 equals 5, so products that run past the top limb come back
    // multiplied by 5. Note the index: s[i] belongs to r[i + 1].
    for (int i = 0; i < 4; ++i) st_.s[i] = st_.r[i + 1] * 5;
    // The second half of the key is the pad that doFinal adds to the result.
    for (int i = 0; i < 4; ++i) k_[i] = littleEndianToInt(k + 16 + 4 * i);
    // Powers computed from the previous r don't fit the new one.
    st_.powReady = false;
}

// Keeps r and the pad. Old bytes may stay in block_, but with fill_ at zero they are not read.
void ChaCha20Poly1305::Poly1305::reset() noexcept {
    for (auto& h : st_.h) h = 0;
    fill_ = 0;
}

void ChaCha20Poly1305::Poly1305::update(std::span<const std::uint8_t> data, std::size_t offset,
                                        std::size_t length) {
    checkRange(data.size(), offset, length, "Input");
    if (length > 0) update(data.data() + offset, length);
}

void ChaCha20Poly1305::Poly1305::update(const std::uint8_t* data, std::size_t length) noexcept {
    // Bytes left from an earlier call must complete their block first, because blocks are hashed
    // in order. With fill_ 10 and 30 new bytes, 6 finish the old block, 16 go straight from the
    // input as one block, and 8 are kept.
    if (fill_ > 0) {
        const std::size_t n = std::min(length, 16 - fill_);
        std::memcpy(block_ + fill_, data, n);
        fill_ += n;
        data += n;
        length -= n;
        if (fill_ < 16) return;
        chacha_poly::poly1305Blocks(st_, block_, 1);
        fill_ = 0;
    }
    const std::size_t blocks = length / 16;
    if (blocks > 0) chacha_poly::poly1305Blocks(st_, data, blocks);
    data += 16 * blocks;
    length -= 16 * blocks;
    // At most 15 bytes are left, so fill_ stays below 16 between calls and doFinal can take any
    // nonzero value as a partial block.
    std::memcpy(block_, data, length);
    fill_ = length;
}

int ChaCha20Poly1305::Poly1305::doFinal(std::span<std::uint8_t> output, std::size_t offset) {
    if (offset > output.size() || output.size() - offset < 16) {
        throw IOException("Output buffer is too short.");
    }
    std::uint32_t* h = st_.h;
    if (fill_ > 0) {
        // A partial block: the byte 1 after the data, zeros to 16 bytes, and no 2^128 bit.
        std::uint8_t last[17] = {};
        std::memcpy(last, block_, fill_);
        last[fill_] = 1;
        h[0] += littleEndianToInt(last) & M26;
        h[1] += (littleEndianToInt(last + 3) >> 2) & M26;
        h[2] += (littleEndianToInt(last + 6) >> 4) & M26;
        h[3] += (littleEndianToInt(last + 9) >> 6) & M26;
        // Needs no mask, as a 32-bit word shifted right by 8 has only 24 bits left.
        h[4] += (littleEndianToInt(last + 12) >> 8);
        // h = (h + block) * r
        std::uint32_t r[5];
        // The local r receives the product; the multiplier is the key's st_.r.
        chacha_poly::poly1305MulLimbs(r, h, st_.r);
        std::memcpy(h, r, sizeof r);
    }
    // Full carry.
    std::uint32_t c;
    c = h[1] >> 26; h[1] &= M26; h[2] += c;
    c = h[2] >> 26; h[2] &= M26; h[3] += c;
    c = h[3] >> 26; h[3] &= M26; h[4] += c;
    // A carry out of the top limb weighs 2^130, hence the factor 5 on its way back into h[0]. That
    // can push h[0] over 26 bits again, so two more carries follow.
    c = h[4] >> 26; h[4] &= M26; h[0] += c * 5;
    c = h[0] >> 26; h[0] &= M26; h[1] += c;
    c = h[1] >> 26; h[1] &= M26; h[2] += c;
    // g = h + 5 - 2^130; keep g when it is not negative, selected by mask.
    std::uint32_t g0 = h[0] + 5; c = g0 >> 26; g0 &= M26;
    std::uint32_t g1 = h[1] + c; c = g1 >> 26; g1 &= M26;
    std::uint32_t g2 = h[2] + c; c = g2 >> 26; g2 &= M26;
    std::uint32_t g3 = h[3] + c; c = g3 >> 26; g3 &= M26;
    // The subtraction wraps, setting bit 31, exactly when h is below p = 2^130 - 5. For h = p the
    // added 5 carries through all the limbs and g4 becomes 0, so the result is 0. For h = p - 1 no
    // carry arises, g4 wraps and h is kept. Using masks instead of a branch keeps the timing
    // independent of h.
    std::uint32_t g4 = h[4] + c - (1U << 26);
    std::uint32_t mask = (g4 >> 31) - 1;  // all ones when g4 did not go negative
    g0 &= mask; g1 &= mask; g2 &= mask; g3 &= mask; g4 &= mask;
    mask = ~mask;
    std::uint32_t h0 = (h[0] & mask) | g0, h1 = (h[1] & mask) | g1, h2 = (h[2] & mask) | g2,
                  h3 = (h[3] & mask) | g3, h4 = (h[4] & mask) | g4;
    // h mod 2^128 as four 32-bit words, plus the pad.
    const std::uint32_t w0 = h0 | (h1 << 26);
    // Regroups 26-bit limbs into 32-bit words: w0 took 6 bits of h1, so w1 gets its other 20 and
    // 12 of h2. In w3 the shift pushes out the bits of h4 from bit 24 up, which is the reduction
    // modulo 2^128.
    const std::uint32_t w1 = (h1 >> 6) | (h2 << 20);
    const std::uint32_t w2 = (h2 >> 12) | (h3 << 14);
    const std::uint32_t w3 = (h3 >> 18) | (h4 << 8);
    // The upper half of f carries into the next word; the carry out of the fourth word is dropped,
    // as the tag is a sum modulo 2^128.
    std::uint64_t f = std::uint64_t{w0} + k_[0];
    std::uint8_t* out = output.data() + offset;
    intToLittleEndian(static_cast<std::uint32_t>(f), out);
    f = std::uint64_t{w1} + k_[1] + (f >> 32);
    intToLittleEndian(static_cast<std::uint32_t>(f), out + 4);
    f = std::uint64_t{w2} + k_[2] + (f >> 32);
    intToLittleEndian(static_cast<std::uint32_t>(f), out + 8);
    f = std::uint64_t{w3} + k_[3] + (f >> 32);
    intToLittleEndian(static_cast<std::uint32_t>(f), out + 12);
    reset();
    return 16;
}

// ---- The packet cipher ----

ChaCha20Poly1305::ChaCha20Poly1305()
    : AbstractSshCipher("chacha20-poly1305@openssh.com", SecurityLevel::PARANOID, 4000) {}

ChaCha20Poly1305::~ChaCha20Poly1305() {
    OPENSSL_cleanse(headerKey_.data(), headerKey_.size());
    OPENSSL_cleanse(mainKey_.data(), mainKey_.size());
}

void ChaCha20Poly1305::init(int mode, std::span<const std::uint8_t> /*iv*/,
                            std::span<const std::uint8_t> keydata) {
    if (keydata.size() < 64) {
        throw IllegalArgumentException("chacha20-poly1305@openssh.com needs 64 bytes of key data, got " +
                                       std::to_string(keydata.size()));
    }
    // Read only by transform; the two length operations work the same in either mode.
    mode_ = mode;
    std::memcpy(mainKey_.data(), keydata.data(), 32);
    std::memcpy(headerKey_.data(), keydata.data() + 32, 32);
}

// Stores the sequence number that nonce() reads, so transform depends on this call having been
// made for the same packet. The length is laid out big-endian before encryption: 300 becomes 00 00
// 01 2C.
std::array<std::uint8_t, 4> ChaCha20Poly1305::writePacketLength(int packetLength,
                                                                const UnsignedInteger64& sequenceNo) {
    currentSequenceNo_ = sequenceNo;
    const auto n = nonce();
    const auto len = static_cast<std::uint32_t>(packetLength);
    std::array<std::uint8_t, 4> out = {static_cast<std::uint8_t>(len >> 24),
                                       static_cast<std::uint8_t>(len >> 16),
                                       static_cast<std::uint8_t>(len >> 8),
                                       static_cast<std::uint8_t>(len)};
    try {
        // Block 0 is also used under the main key with the same nonce; the separate header key
        // keeps the two streams different.
        ChaCha20 header(headerKey_, n, 0);
        header.encrypt(out.data(), out.data(), out.size());
    } catch (const Exception& e) {
        throw IllegalStateException(e.getMessage(), std::current_exception());
    }
    return out;
}

// The result is not authenticated yet, since the tag is checked later in transform. A value with
// the top bit set comes back negative, so the caller has to check the range.
int ChaCha20Poly1305::readPacketLength(std::span<const std::uint8_t> buffer,
                                       const UnsignedInteger64& sequenceNo) {
    checkRange(buffer.size(), 0, 4, "Packet length");
    currentSequenceNo_ = sequenceNo;
    const auto n = nonce();
    // Decrypted into a separate array because the tag covers the length bytes as received, and
    // doDecrypt still needs them.
    std::uint8_t plain[4];
    try {
        ChaCha20 header(headerKey_, n, 0);
        header.encrypt(plain, buffer.data(), 4);
    } catch (const Exception& e) {
        throw IllegalStateException(e.getMessage(), std::current_exception());
    }
    const std::uint32_t v = std::uint32_t{plain[0]} << 24 | std::uint32_t{plain[1]} << 16 |
                            std::uint32_t{plain[2]} << 8 | std::uint32_t{plain[3]};
    return static_cast<int>(v);
}

void ChaCha20Poly1305::transform(std::span<const std::uint8_t> src, std::size_t srcOffset,
                                 std::span<std::uint8_t> dst, std::size_t dstOffset, int length) {
    // Both directions reach 4 bytes back from the source offset, and encryption also from the
    // destination offset. A length of exactly 16 is allowed: an empty packet with its tag.
    if (length < TAG_LENGTH || srcOffset < 4 || dstOffset < 4) {
        throw IOException("Packet too short for chacha20-poly1305@openssh.com");
    }
    checkBuffers(src, srcOffset, dst, dstOffset, length);
    try {
        // Any mode other than DECRYPT_MODE encrypts.
        if (mode_ == DECRYPT_MODE) {
            doDecrypt(src, srcOffset, dst, dstOffset, static_cast<std::size_t>(length));
        } else {
            doEncrypt(src, srcOffset, dst, dstOffset, static_cast<std::size_t>(length));
        }
    } catch (const ChaCha20::WrongKeySizeException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    } catch (const ChaCha20::WrongNonceSizeException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    }
}

void ChaCha20Poly1305::transformPayload(const std::uint8_t* src, std::uint8_t* dst,
                                        std::size_t length) {
    const auto n = nonce();
    // Starts at block 1 because block 0 of this key and nonce supplies the Poly1305 key.
    ChaCha20 payload(mainKey_, n, 1);
    payload.encrypt(dst, src, length);
}

// Encrypting zeros yields the bare keystream, of which the first 32 bytes become the key. It
// changes with the sequence number, as a Poly1305 key must serve for one message only.
std::array<std::uint8_t, 32> ChaCha20Poly1305::generatePoly1305Key() {
    const auto n = nonce();
    ChaCha20 c(mainKey_, n, 0);
    std::array<std::uint8_t, 32> key{};
    c.encrypt(key.data(), key.data(), key.size());
    return key;
}

std::array<std::uint8_t, 16> ChaCha20Poly1305::generatePoly1305Tag(const std::array<std::uint8_t, 32>& key,
                                                                   const std::uint8_t* data,
                                                                   std::size_t length) {
    Poly1305 mac;
    mac.init(key);
    mac.update(data, length);
    std::array<std::uint8_t, 16> tag{};
    mac.doFinal(tag, 0);
    return tag;
}

// With a 32-byte packet, length is 48: the payload is encrypted first, the tag is computed over 36
// bytes starting at out - 4, and it is written at out + 32.
void ChaCha20Poly1305::doEncrypt(std::span<const std::uint8_t> src, std::size_t srcOffset,
                                 std::span<std::uint8_t> dst, std::size_t dstOffset,
                                 std::size_t length) {
    const std::size_t packet = length - TAG_LENGTH;
    std::uint8_t* out = dst.data() + dstOffset;
    // The tag covers the 4 encrypted length bytes in front of the packet; bring them along when
    // the destination is another buffer.
    if (src.data() + srcOffset != out) std::memmove(out - 4, src.data() + srcOffset - 4, 4);
    transformPayload(src.data() + srcOffset, out, packet);
    auto key = generatePoly1305Key();
    const auto tag = generatePoly1305Tag(key, out - 4, packet + 4);
    OPENSSL_cleanse(key.data(), key.size());
    std::memcpy(out + packet, tag.data(), tag.size());
}

void ChaCha20Poly1305::doDecrypt(std::span<const std::uint8_t> src, std::size_t srcOffset,
                                 std::span<std::uint8_t> dst, std::size_t dstOffset,
                                 std::size_t length) {
    const std::size_t packet = length - TAG_LENGTH;
    const std::uint8_t* in = src.data() + srcOffset;
    auto key = generatePoly1305Key();
    const auto expected = generatePoly1305Tag(key, in - 4, packet + 4);
    OPENSSL_cleanse(key.data(), key.size());
    // Compares in constant time, so the duration doesn't tell how many bytes matched. Throwing
    // here comes before any write to dst.
    if (CRYPTO_memcmp(expected.data(), in + packet, TAG_LENGTH) != 0) {
        throw IOException("Corrupt authentication tag");
    }
    // Only the packet is written; unlike doEncrypt, this doesn't copy the length bytes to another
    // destination.
    transformPayload(in, dst.data() + dstOffset, packet);
}

}  // namespace quorlin::common
