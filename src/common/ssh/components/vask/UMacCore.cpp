/*
 * Computes UMAC tags by hashing the message in 1024-byte chunks and masking the hash with AES
 * output derived from the nonce. setKey must run first: it expands the key into per-iteration
 * subkeys and sets up the pad cipher that later calls share. mac then joins uhash, which runs
 * three hash levels, with pdf, which produces the pad. Each iteration yields four tag bytes from
 * its own subkeys, so a 12-byte tag takes three iterations. The modular helpers at the top carry
 * the polynomial level.
 */
#include "common/ssh/components/vask/UMacCore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/util/Exceptions.h"

namespace quorlin::common {

namespace {

using u128 = umac_u128;

constexpr std::uint64_t P36 = 0xFFFFFFFFBULL;                 // 2^36 - 5
constexpr std::uint64_t P64 = 0xFFFFFFFFFFFFFFC5ULL;          // 2^64 - 59
constexpr u128 P128 = ~u128{0} - 158;                          // 2^128 - 159
// Keeps 25 bits of each 32-bit half, so a masked key is below 2^57 and poly64Step's product plus
// word fits in 128 bits.
constexpr std::uint64_t MASK64 = 0x01FFFFFF01FFFFFFULL;
constexpr std::uint64_t L2_MAX_64 = 0xFFFFFFFF00000000ULL;    // 2^64 - 2^32
constexpr u128 L2_MAX_128 = ~u128{0} - ((u128{1} << 96) - 1);  // 2^128 - 2^96
constexpr std::size_t L1_CHUNK = 1024;
// Each 1024-byte chunk yields one 8-byte word, so 2^17 bytes are 16384 words, or 16 MiB of
// message.
constexpr std::size_t L2_SPLIT = 1 << 17;  // bytes of level-1 output hashed by POLY64

// Message words are read little-endian here, while key words go through the big-endian readUint32;
// swapping the two changes every tag.
inline std::uint32_t readLe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint32_t readUint32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}
inline std::uint64_t readUint64(const std::uint8_t* p) {
    return std::uint64_t{readUint32(p)} << 32 | readUint32(p + 4);
}
inline void writeUint64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// NH of one zero-padded chunk (a multiple of 32 bytes) for all iterations at once: the message
// words (little-endian, the RFC's endian swap) are read once; iteration i uses the key from word
// 4i on.
void nhAll(const std::uint32_t* key, const std::uint8_t* m, std::size_t len, int iterations,
           std::uint64_t* y) {
    std::uint64_t acc[4] = {0, 0, 0, 0};
    for (std::size_t w = 0; w < len / 4; w += 8, m += 32) {
        std::uint32_t mw[8];
        for (int j = 0; j < 8; ++j) mw[j] = readLe32(m + 4 * j);
        for (int i = 0; i < iterations; ++i) {
            const std::uint32_t* k = key + w + 4 * i;
            acc[i] += std::uint64_t{static_cast<std::uint32_t>(mw[0] + k[0])} *
                          static_cast<std::uint32_t>(mw[4] + k[4]) +
                      std::uint64_t{static_cast<std::uint32_t>(mw[1] + k[1])} *
                          static_cast<std::uint32_t>(mw[5] + k[5]) +
                      std::uint64_t{static_cast<std::uint32_t>(mw[2] + k[2])} *
                          static_cast<std::uint32_t>(mw[6] + k[6]) +
                      std::uint64_t{static_cast<std::uint32_t>(mw[3] + k[3])} *
                          static_cast<std::uint32_t>(mw[7] + k[7]);
        }
    }
    for (int i = 0; i < iterations; ++i) y[i] = acc[i];
}

inline std::uint64_t poly64Step(std::uint64_t y, std::uint64_t k, std::uint64_t m) {
    return static_cast<std::uint64_t>((u128{k} * y + m) % P64);
}

// A word at or above the prime would share a residue with a small one, as p does with 0. Words
// from 2^64 - 2^32 up are therefore sent as two steps: the marker p - 1, then the word less 59.
// For example, 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFFFFFFFFC4, which is below p.
std::uint64_t poly64Word(std::uint64_t y, std::uint64_t k, std::uint64_t m) {
    if (m >= L2_MAX_64) {
        y = poly64Step(y, k, P64 - 1);
        return poly64Step(y, k, m - (0 - P64));  // m - offset, offset = 2^64 - p
    }
    return poly64Step(y, k, m);
}

// a * b mod 2^128 - 159 (a, b below 2^128).
u128 mulMod128(u128 a, u128 b) {
    const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
    const u128 p00 = u128{a0} * b0, p01 = u128{a0} * b1, p10 = u128{a1} * b0, p11 = u128{a1} * b1;
    // 256-bit product hi:lo
    u128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    const u128 lo = (mid << 64) | static_cast<std::uint64_t>(p00);
    const u128 hi = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
    // hi * 2^128 + lo = hi * 159 + lo (mod p); hi * 159 is below 2^136.
    const u128 h0 = static_cast<std::uint64_t>(hi), h1 = hi >> 64;
    const u128 t0 = h0 * 159;                 // below 2^72
    const u128 t1 = h1 * 159;                 // below 2^72, weight 2^64
    // t = t0 + t1 * 2^64 = tl + th * 2^128, th below 2^8
    const u128 t1lo = t1 << 64;
    u128 tl = t0 + t1lo;
    // An unsigned sum smaller than one of its operands has wrapped, and th counts these carries as
    // multiples of 2^128.
    std::uint64_t th = static_cast<std::uint64_t>(t1 >> 64) + (tl < t0 ? 1 : 0);
    u128 r = lo + tl;
    th += (r < lo ? 1 : 0);
    // r + th * 2^128 = r + th * 159
    const u128 add = u128{th} * 159;
    const u128 r2 = r + add;
    if (r2 < r) r = r2 + 159; else r = r2;  // a final wrap past 2^128 is worth 159 again
    // One subtraction is enough because any 128-bit value is below 2p.
    if (r >= P128) r -= P128;
    return r;
}

// The first operand must already be below p. The wrapped sum is then at most 2^128 - 161, so
// adding 159 cannot wrap a second time.
u128 addMod128(u128 a, u128 b) {
    u128 r = a + b;
    if (r < a) r += 159;  // wrapped past 2^128
    if (r >= P128) r -= P128;
    return r;
}

// Uses the same marker scheme as poly64Word, with p - 1 as the marker and 159 as the offset.
u128 poly128Word(u128 y, u128 k, u128 m) {
    const u128 offset = ~u128{0} - P128 + 1;  // 2^128 - p = 159
    if (m >= L2_MAX_128) {
        y = addMod128(mulMod128(k, y), P128 - 1);
        return addMod128(mulMod128(k, y), m - offset);
    }
    return addMod128(mulMod128(k, y), m);
}

u128 readUint128(const std::uint8_t* p) { return u128{readUint64(p)} << 64 | readUint64(p + 8); }

// The key schedule stays in the returned context, so padCipher_ can encrypt one nonce block after
// another without being keyed again.
EvpCipherCtxPtr newAesEcb(const std::uint8_t* key) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        throw GeneralSecurityException("AES/ECB/NoPadding is not available");
    }
    return ctx;
}

void aesBlocks(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, int len) {
    int outLen = 0;
    // len must be a whole number of 16-byte blocks; a partial block would be held back by OpenSSL
    // and show up as a short outLen.
    if (EVP_EncryptUpdate(ctx, out, &outLen, in, len) != 1 || outLen != len) {
        throw GeneralSecurityException("AES encryption failed");
    }
}

}  // namespace

UMacCore::UMacCore(int tagLength)
    : tagLength_(tagLength), iterations_(tagLength / 4) {
    if (tagLength != 4 && tagLength != 8 && tagLength != 12 && tagLength != 16) {
        throw IllegalArgumentException("UMAC tag length must be 4, 8, 12 or 16, not " +
                                       std::to_string(tagLength));
    }
}

// Wipes the subkeys before the vectors release their memory. The vectors are still empty if setKey
// never ran.
UMacCore::~UMacCore() {
    if (!l1Key_.empty()) OPENSSL_cleanse(l1Key_.data(), l1Key_.size() * sizeof l1Key_[0]);
    if (!l2Key64_.empty()) OPENSSL_cleanse(l2Key64_.data(), l2Key64_.size() * sizeof l2Key64_[0]);
    if (!l2Key128_.empty()) OPENSSL_cleanse(l2Key128_.data(), l2Key128_.size() * sizeof l2Key128_[0]);
    if (!l3Key1_.empty()) OPENSSL_cleanse(l3Key1_.data(), l3Key1_.size() * sizeof l3Key1_[0]);
    if (!l3Key2_.empty()) OPENSSL_cleanse(l3Key2_.data(), l3Key2_.size() * sizeof l3Key2_[0]);
}

std::vector<std::uint8_t> UMacCore::kdf(std::span<const std::uint8_t, 16> key, std::uint64_t index,
                                        std::size_t numBytes) {
    auto ctx = newAesEcb(key.data());
    const std::size_t blocks = (numBytes + 15) / 16;
    std::vector<std::uint8_t> in(blocks * 16), out(blocks * 16);
    // Each input block is the index followed by a counter from 1, both as big-endian 64-bit
    // numbers. Distinct indexes thus give separate key streams; 1040 bytes take 65 blocks, and any
    // surplus in the last one is cut off.
    for (std::size_t i = 0; i < blocks; ++i) {
        writeUint64(in.data() + 16 * i, index);
        writeUint64(in.data() + 16 * i + 8, i + 1);
    }
    aesBlocks(ctx.get(), in.data(), out.data(), static_cast<int>(out.size()));
    out.resize(numBytes);
    return out;
}

void UMacCore::setKey(std::span<const std::uint8_t> keyData) {
    std::array<std::uint8_t, 16> k{};
    std::memcpy(k.data(), keyData.data(), std::min<std::size_t>(16, keyData.size()));
    const int n = iterations_;
    // Iterations read the same key shifted by 16 bytes each, so every further iteration costs only
    // 16 more bytes: 1024 for one, 1072 for four.
    const auto l1 = kdf(k, 1, L1_CHUNK + (n - 1) * 16);
    // Each iteration takes 24 bytes: 8 for the POLY64 key and 16 for the POLY128 key.
    const auto l2 = kdf(k, 2, n * 24);
    const auto l31 = kdf(k, 3, n * 64);
    const auto l32 = kdf(k, 4, n * 4);
    const auto pad = kdf(k, 0, 16);

    l1Key_.resize(l1.size() / 4);
    for (std::size_t i = 0; i < l1Key_.size(); ++i) l1Key_[i] = readUint32(l1.data() + 4 * i);
    l2Key64_.resize(n);
    l2Key128_.resize(n);
    l3Key1_.resize(8 * n);
    l3Key2_.resize(n);
    const u128 mask128 = u128{MASK64} << 64 | MASK64;
    for (int i = 0; i < n; ++i) {
        l2Key64_[i] = readUint64(l2.data() + 24 * i) & MASK64;
        l2Key128_[i] = readUint128(l2.data() + 24 * i + 8) & mask128;
        // Reducing here keeps the level-3 sum small: eight products of a 16-bit word and a value
        // below 2^36 stay under 2^55.
        for (int j = 0; j < 8; ++j) l3Key1_[8 * i + j] = readUint64(l31.data() + 64 * i + 8 * j) % P36;
        l3Key2_[i] = readUint32(l32.data() + 4 * i);
    }
    padCipher_ = newAesEcb(pad.data());
    OPENSSL_cleanse(k.data(), k.size());
}

void UMacCore::uhash(const std::uint8_t* message, std::size_t length, std::uint8_t* out) const {
    const int n = iterations_;
    // Level 1 and level 2 together: each chunk's NH value goes straight into the polynomial.
    std::uint64_t y64[4] = {1, 1, 1, 1};
    u128 y128[4] = {0, 0, 0, 0};
    std::uint64_t a[4] = {0, 0, 0, 0};
    // An empty message still counts as one chunk, so level 1 runs on a block of zeros.
    const std::size_t chunks = std::max<std::size_t>(1, (length + L1_CHUNK - 1) / L1_CHUNK);
    // Messages of up to 1024 bytes skip the polynomial level, and their level-1 word goes straight
    // to level 3.
    const bool single = length <= L1_CHUNK;
    // Level-1 output words (8 bytes each) hashed by POLY64 before POLY128 takes over.
    const std::size_t poly64Words = L2_SPLIT / 8;
    alignas(32) std::uint8_t padded[L1_CHUNK];
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t off = c * L1_CHUNK;
        const std::size_t len = std::min(L1_CHUNK, length - off);
        const std::uint8_t* chunk = message + off;
        std::size_t nhLen = len;
        if (len % 32 != 0 || len == 0) {
            // Rounds up to 32 bytes, with 32 as the minimum: 0 gives 32 and 33 gives 64.
            nhLen = std::max<std::size_t>(32, (len + 31) / 32 * 32);
            std::memset(padded, 0, nhLen);
            if (len > 0) std::memcpy(padded, chunk, len);
            chunk = padded;
        }
        std::uint64_t nh[4];
        nhAll(l1Key_.data(), chunk, nhLen, n, nh);
        const std::uint64_t bits = 8 * static_cast<std::uint64_t>(len);
        for (int i = 0; i < n; ++i) {
            // Adding the unpadded length in bits separates a short chunk from the same chunk with
            // explicit trailing zeros.
            const std::uint64_t word = nh[i] + bits;
            if (single) {
                a[i] = word;
            } else if (c < poly64Words) {
                y64[i] = poly64Word(y64[i], l2Key64_[i], word);
            } else {
                // POLY128 starts over from 1 with the POLY64 result as its first word.
                if (c == poly64Words) y128[i] = poly128Word(1, l2Key128_[i], y64[i]);
                // Two level-1 words make one 16-byte POLY128 word; collect pairs in a[i].
                if ((c - poly64Words) % 2 == 0) {
                    a[i] = word;
                } else {
                    y128[i] = poly128Word(y128[i], l2Key128_[i], u128{a[i]} << 64 | word);
                }
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        std::uint8_t b[16];
        if (single) {
            std::memset(b, 0, 8);
            writeUint64(b + 8, a[i]);
        } else if (chunks <= poly64Words) {
            std::memset(b, 0, 8);
            writeUint64(b + 8, y64[i]);
        } else {
            // The tail of level-1 output after the first 2^17 bytes, padded with 0x80 and zeros
            // to 16 bytes: either a lone word (+ 0x80 ...) or an empty tail (0x80 ...).
            const bool halfWord = ((chunks - poly64Words) % 2) == 1;
            const u128 last = halfWord ? (u128{a[i]} << 64 | (u128{0x80} << 56))
                                       : (u128{0x80} << 120);
            const u128 y = poly128Word(y128[i], l2Key128_[i], last);
            writeUint64(b, static_cast<std::uint64_t>(y >> 64));
            writeUint64(b + 8, static_cast<std::uint64_t>(y));
        }
        // Level 3: inner product of the eight 16-bit words with the key, mod 2^36 - 5.
        std::uint64_t y = 0;
        for (int j = 0; j < 8; ++j) {
            const std::uint64_t m = std::uint64_t{b[2 * j]} << 8 | b[2 * j + 1];
            y += m * l3Key1_[8 * i + j];
        }
        y %= P36;
        const std::uint32_t r = static_cast<std::uint32_t>(y) ^ l3Key2_[i];
        out[4 * i] = static_cast<std::uint8_t>(r >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(r >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(r >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(r);
    }
}

void UMacCore::pdf(const std::uint8_t nonce[8], std::uint8_t* pad) {
    std::uint8_t block[16] = {};
    std::memcpy(block, nonce, 8);
    int index = 0;
    // Short tags use a slice of the AES block, so neighbouring nonces share one encryption. With
    // an 8-byte tag and a last nonce byte of 0x07, index is 1, the encrypted byte becomes 0x06 and
    // the pad is bytes 8 to 15. For 12 and 16 bytes index stays 0.
    if (tagLength_ <= 8) {
        const int mod = 16 / tagLength_;
        index = block[7] & (mod - 1);
        block[7] = static_cast<std::uint8_t>(block[7] ^ index);
    }
    std::uint8_t t[16];
    aesBlocks(padCipher_.get(), block, t, 16);
    std::memcpy(pad, t + index * tagLength_, tagLength_);
}

void UMacCore::mac(const std::uint8_t* message, std::size_t length, const std::uint8_t nonce[8],
                   std::uint8_t* tag) {
    std::uint8_t hash[16], pad[16];
    uhash(message, length, hash);
    pdf(nonce, pad);
    // A nonce must not repeat under one key: the pads would cancel, and the XOR of two tags would
    // reveal the XOR of their hashes.
    for (int i = 0; i < tagLength_; ++i) tag[i] = static_cast<std::uint8_t>(hash[i] ^ pad[i]);
}

}  // namespace quorlin::common
