/*
 * Applies the ChaCha20 key stream to data and absorbs 16-byte blocks into a Poly1305 accumulator,
 * sending each call to the kernel held in one process-wide atomic slot. The dispatchers offer the
 * input to a vector kernel, step past the amount it reports as done and let the portable loop
 * finish the rest. That handover works because progress lives in the caller's state: the block
 * counter in state[12..13] and the accumulator in st.h. Accumulator limbs stay near 26 bits, with
 * no final reduction modulo 2^130 - 5 here.
 */
#include "common/ssh/components/vask/ChaCha20Poly1305Kernels.h"

#include <atomic>
#include <cstring>

namespace quorlin::common::chacha_poly {

namespace {

// n must lie in 1..31, since 0 would shift by the full 32 bits, which is undefined.
inline std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarterRound(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

inline void store32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Assembling single bytes makes the result independent of host byte order and alignment; the
// Poly1305 loop relies on this when it reads at m + 3.
inline std::uint32_t load32le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

Kernel detectBest() noexcept {
    if (kernelAvailable(Kernel::Avx2)) return Kernel::Avx2;
    return kernelAvailable(Kernel::Sse) ? Kernel::Sse : Kernel::Portable;
}

// A function-local static is initialised on first use, so the slot is ready even when another
// static initialiser asks for it.
std::atomic<Kernel>& kernelSlot() noexcept {
    static std::atomic<Kernel> slot{detectBest()};
    return slot;
}

constexpr std::uint32_t M26 = 0x3FFFFFF;

}  // namespace

bool kernelAvailable(Kernel kernel) noexcept {
    if (kernel == Kernel::Portable) return true;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();  // safe to call early, for example from a static initialiser
    return kernel == Kernel::Avx2 ? __builtin_cpu_supports("avx2") : __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

// Relaxed order is enough because the slot publishes no other data.
Kernel activeKernel() noexcept { return kernelSlot().load(std::memory_order_relaxed); }

void setKernel(Kernel kernel) noexcept {
    kernelSlot().store(kernelAvailable(kernel) ? kernel : Kernel::Portable,
                       std::memory_order_relaxed);
}

void chacha20XorPortable(std::uint32_t state[16], std::uint8_t* dst, const std::uint8_t* src,
                         std::size_t len) noexcept {
    std::uint32_t x[16];
    std::uint8_t block[64];
    while (len > 0) {
        std::memcpy(x, state, sizeof x);
        for (int i = 0; i < 10; ++i) {
            quarterRound(x, 0, 4, 8, 12);
            quarterRound(x, 1, 5, 9, 13);
            quarterRound(x, 2, 6, 10, 14);
            quarterRound(x, 3, 7, 11, 15);
            quarterRound(x, 0, 5, 10, 15);
            quarterRound(x, 1, 6, 11, 12);
            quarterRound(x, 2, 7, 8, 13);
            quarterRound(x, 3, 4, 9, 14);
        }
        for (int i = 0; i < 16; ++i) store32le(block + 4 * i, x[i] + state[i]);
        // The counter carries across words: 0xFFFFFFFF in state[12] wraps to 0 and adds one to
        // state[13]. A short last block also uses up a counter value and its leftover key stream
        // is dropped, so only the final call on a stream may have a length that is not a multiple
        // of 64.
        if (++state[12] == 0) ++state[13];
        const std::size_t n = len < 64 ? len : 64;
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ block[i]);
        dst += n;
        src += n;
        len -= n;
    }
}

// With the AVX2 kernel, 1000 bytes split into 512, then 256 from the SSSE3 loop, then 232 from the
// portable one. The order matters, as each stage continues from the counter the previous one left
// in state.
void chacha20Xor(std::uint32_t state[16], std::uint8_t* dst, const std::uint8_t* src,
                 std::size_t len) noexcept {
    const Kernel kernel = activeKernel();
    if (kernel == Kernel::Avx2) {
        const std::size_t done = chacha20XorAvx2(state, dst, src, len);
        dst += done;
        src += done;
        len -= done;
    }
    // A processor with AVX2 has SSSE3 too: the SSSE3 loop takes what is left of whole 256 bytes.
    if (kernel != Kernel::Portable) {
        const std::size_t done = chacha20XorSse(state, dst, src, len);
        dst += done;
        src += done;
        len -= done;
    }
    chacha20XorPortable(state, dst, src, len);
}

// Since 2^130 equals 5 modulo the prime, products whose limb indices add up to 5 or more wrap
// round with a factor 5: a1 * b4 has weight 2^130 and lands in d0 as a1 * s4.
void poly1305MulLimbs(std::uint32_t r[5], const std::uint32_t a[5], const std::uint32_t b[5]) noexcept {
    const std::uint64_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3], b4 = b[4];
    const std::uint64_t s1 = b1 * 5, s2 = b2 * 5, s3 = b3 * 5, s4 = b4 * 5;
    const std::uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4];
    std::uint64_t d0 = a0 * b0 + a1 * s4 + a2 * s3 + a3 * s2 + a4 * s1;
    std::uint64_t d1 = a0 * b1 + a1 * b0 + a2 * s4 + a3 * s3 + a4 * s2;
    std::uint64_t d2 = a0 * b2 + a1 * b1 + a2 * b0 + a3 * s4 + a4 * s3;
    std::uint64_t d3 = a0 * b3 + a1 * b2 + a2 * b1 + a3 * b0 + a4 * s4;
    std::uint64_t d4 = a0 * b4 + a1 * b3 + a2 * b2 + a3 * b1 + a4 * b0;
    std::uint64_t c;
    c = d0 >> 26; d0 &= M26; d1 += c;
    c = d1 >> 26; d1 &= M26; d2 += c;
    c = d2 >> 26; d2 &= M26; d3 += c;
    c = d3 >> 26; d3 &= M26; d4 += c;
    c = d4 >> 26; d4 &= M26; d0 += c * 5;
    c = d0 >> 26; d0 &= M26; d1 += c;
    r[0] = static_cast<std::uint32_t>(d0);
    r[1] = static_cast<std::uint32_t>(d1);
    r[2] = static_cast<std::uint32_t>(d2);
    r[3] = static_cast<std::uint32_t>(d3);
    r[4] = static_cast<std::uint32_t>(d4);
}

// The powers are cached, so whoever sets r must also clear powReady, or stale powers would be
// used. pow[i] holds r^(i + 1).
void poly1305PreparePowers(Poly1305State& st) noexcept {
    if (st.powReady) return;
    std::memcpy(st.pow[0], st.r, sizeof st.pow[0]);
    for (int i = 1; i < 4; ++i) poly1305MulLimbs(st.pow[i], st.pow[i - 1], st.r);
    st.powReady = true;
}

// Replaces h rather than adding to it, so the lane sums must already include the old accumulator.
// The carry out of limb 4 returns to limb 0 times 5, and sum is altered on the way.
void poly1305StoreSum(Poly1305State& st, std::uint64_t sum[5]) noexcept {
    std::uint64_t c;
    c = sum[0] >> 26; sum[0] &= M26; sum[1] += c;
    c = sum[1] >> 26; sum[1] &= M26; sum[2] += c;
    c = sum[2] >> 26; sum[2] &= M26; sum[3] += c;
    c = sum[3] >> 26; sum[3] &= M26; sum[4] += c;
    c = sum[4] >> 26; sum[4] &= M26; sum[0] += c * 5;
    c = sum[0] >> 26; sum[0] &= M26; sum[1] += c;
    for (int i = 0; i < 5; ++i) st.h[i] = static_cast<std::uint32_t>(sum[i]);
}

void poly1305BlocksPortable(Poly1305State& st, const std::uint8_t* m, std::size_t nblocks) noexcept {
    const std::uint64_t r0 = st.r[0], r1 = st.r[1], r2 = st.r[2], r3 = st.r[3], r4 = st.r[4];
    const std::uint64_t s1 = st.s[0], s2 = st.s[1], s3 = st.s[2], s4 = st.s[3];
    std::uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4];
    for (; nblocks > 0; --nblocks, m += 16) {
        // Limbs start at bits 0, 26, 52, 78 and 104. For example, m + 3 begins at bit 24, and
        // shifting right by 2 reaches bit 26. Bit 24 of the last limb is 104 + 24 = 128, the
        // marker of a full block, so a padded short block must not come through here.
        h0 += load32le(m) & M26;
        h1 += (load32le(m + 3) >> 2) & M26;
        h2 += (load32le(m + 6) >> 4) & M26;
        h3 += (load32le(m + 9) >> 6) & M26;
        h4 += (load32le(m + 12) >> 8) | (1U << 24);
        const std::uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
        std::uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
        std::uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
        std::uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
        std::uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;
        std::uint64_t c = d0 >> 26; h0 = d0 & M26;
        d1 += c; c = d1 >> 26; h1 = d1 & M26;
        d2 += c; c = d2 >> 26; h2 = d2 & M26;
        d3 += c; c = d3 >> 26; h3 = d3 & M26;
        d4 += c; c = d4 >> 26; h4 = d4 & M26;
        h0 += c * 5; c = h0 >> 26; h0 &= M26;
        h1 += c;
    }
    st.h[0] = static_cast<std::uint32_t>(h0);
    st.h[1] = static_cast<std::uint32_t>(h1);
    st.h[2] = static_cast<std::uint32_t>(h2);
    st.h[3] = static_cast<std::uint32_t>(h3);
    st.h[4] = static_cast<std::uint32_t>(h4);
}

// Under the SSSE3 kernel, 19 blocks become 16 vector and 3 portable ones. Unlike ChaCha20, an AVX2
// run below 16 blocks goes straight to the portable loop.
void poly1305Blocks(Poly1305State& st, const std::uint8_t* m, std::size_t nblocks) noexcept {
    const Kernel kernel = activeKernel();
    if (nblocks >= 16 && kernel == Kernel::Avx2) {
        const std::size_t done = poly1305BlocksAvx2(st, m, nblocks);
        m += 16 * done;
        nblocks -= done;
    } else if (nblocks >= 8 && kernel == Kernel::Sse) {
        const std::size_t done = poly1305BlocksSse(st, m, nblocks);
        m += 16 * done;
        nblocks -= done;
    }
    poly1305BlocksPortable(st, m, nblocks);
}

}  // namespace quorlin::common::chacha_poly
