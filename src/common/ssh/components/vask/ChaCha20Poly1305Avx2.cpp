// AVX2 kernels of ChaCha20 (eight blocks at a time) and Poly1305 (four blocks at a time, in the
// same radix 2^26 as the portable code). Only called when the processor reports AVX2.
#include <cstddef>
#include <cstdint>

#include "common/ssh/components/vask/ChaCha20Poly1305Kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#pragma GCC push_options
#pragma GCC target("avx2")
#include <immintrin.h>

namespace quorlin::common::chacha_poly {

namespace {

// Rotating by whole bytes is a single shuffle. The indices count within a 128-bit half, hence the
// repeated pattern. 0x11223344 lies in memory as 44 33 22 11; indices 2, 3, 0, 1 make it 22 11 44
// 33, which is 0x33441122.
__attribute__((target("avx2"))) inline __m256i rotl16(__m256i v) {
    const __m256i idx = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                         0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(v, idx);
}

__attribute__((target("avx2"))) inline __m256i rotl8(__m256i v) {
    const __m256i idx = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0,
                                         1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(v, idx);
}

// AVX2 has no 32-bit rotate instruction, so counts that aren't whole bytes take two shifts and an
// OR.
template <int N>
__attribute__((target("avx2"))) inline __m256i rotl(__m256i v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
}

// One quarter round on eight blocks at once, one per lane. The arguments are assigned to and used
// repeatedly, so they must be plain variables.
#define QR(a, b, c, d)                                                   \
    a = _mm256_add_epi32(a, b); d = rotl16(_mm256_xor_si256(d, a));      \
    c = _mm256_add_epi32(c, d); b = rotl<12>(_mm256_xor_si256(b, c));    \
    a = _mm256_add_epi32(a, b); d = rotl8(_mm256_xor_si256(d, a));       \
    c = _mm256_add_epi32(c, d); b = rotl<7>(_mm256_xor_si256(b, c));

// Transposes four vectors of eight lanes so that, in each 128-bit half, vector i holds words
// 0..3 of lane i (low half) and lane i + 4 (high half).
__attribute__((target("avx2"))) inline void transpose4(__m256i& a, __m256i& b, __m256i& c,
                                                      __m256i& d) {
    // The unpack instructions stay within 128-bit halves. The first pass gives a0 b0 a1 b1 and c0
    // d0 c1 d1, and the 64-bit pass joins them to a0 b0 c0 d0.
    const __m256i t0 = _mm256_unpacklo_epi32(a, b);
    const __m256i t1 = _mm256_unpackhi_epi32(a, b);
    const __m256i t2 = _mm256_unpacklo_epi32(c, d);
    const __m256i t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t2);
    b = _mm256_unpackhi_epi64(t0, t2);
    c = _mm256_unpacklo_epi64(t1, t3);
    d = _mm256_unpackhi_epi64(t1, t3);
}

// Loads before it stores and needs no alignment, so dst may equal src.
__attribute__((target("avx2"))) inline void xorStore(std::uint8_t* dst, const std::uint8_t* src,
                                                    __m256i ks) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_xor_si256(in, ks));
}

constexpr std::uint32_t M26 = 0x3FFFFFF;

}  // namespace

// Handles whole groups of 512 bytes and returns how many bytes it did, leaving the rest to the
// caller. For a len of 1300 it returns 1024 and has moved the block counter on by 16.
__attribute__((target("avx2"))) std::size_t chacha20XorAvx2(std::uint32_t state[16],
                                                            std::uint8_t* dst,
                                                            const std::uint8_t* src,
                                                            std::size_t len) noexcept {
    std::size_t done = 0;
    __m256i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
    while (len - done >= 512) {
        // Words 12 and 13 form one 64-bit counter, so each lane needs its own high word. If word
        // 12 is 0xFFFFFFFE, lanes 2 to 7 have wrapped to 0 to 5 and carry one more in word 13.
        std::uint64_t ctr = std::uint64_t{state[12]} | std::uint64_t{state[13]} << 32;
        alignas(32) std::uint32_t lo[8], hi[8];
        for (int j = 0; j < 8; ++j) {
            lo[j] = static_cast<std::uint32_t>(ctr + j);
            hi[j] = static_cast<std::uint32_t>((ctr + j) >> 32);
        }
        in[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
        in[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
        __m256i x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5],
                x6 = in[6], x7 = in[7], x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11],
                x12 = in[12], x13 = in[13], x14 = in[14], x15 = in[15];
        // Each pass is a column round and a diagonal round, which makes the 20 rounds of ChaCha20.
        for (int r = 0; r < 10; ++r) {
            QR(x0, x4, x8, x12) QR(x1, x5, x9, x13) QR(x2, x6, x10, x14) QR(x3, x7, x11, x15)
            QR(x0, x5, x10, x15) QR(x1, x6, x11, x12) QR(x2, x7, x8, x13) QR(x3, x4, x9, x14)
        }
        // Adding the input back is what keeps the block function from being inverted; in[12] and
        // in[13] hold the counters of this group.
        x0 = _mm256_add_epi32(x0, in[0]); x1 = _mm256_add_epi32(x1, in[1]);
        x2 = _mm256_add_epi32(x2, in[2]); x3 = _mm256_add_epi32(x3, in[3]);
        x4 = _mm256_add_epi32(x4, in[4]); x5 = _mm256_add_epi32(x5, in[5]);
        x6 = _mm256_add_epi32(x6, in[6]); x7 = _mm256_add_epi32(x7, in[7]);
        x8 = _mm256_add_epi32(x8, in[8]); x9 = _mm256_add_epi32(x9, in[9]);
        x10 = _mm256_add_epi32(x10, in[10]); x11 = _mm256_add_epi32(x11, in[11]);
        x12 = _mm256_add_epi32(x12, in[12]); x13 = _mm256_add_epi32(x13, in[13]);
        x14 = _mm256_add_epi32(x14, in[14]); x15 = _mm256_add_epi32(x15, in[15]);
        transpose4(x0, x1, x2, x3);
        transpose4(x4, x5, x6, x7);
        transpose4(x8, x9, x10, x11);
        transpose4(x12, x13, x14, x15);
        const std::uint8_t* s = src + done;
        std::uint8_t* d = dst + done;
        // Block j (0..3) is in the low halves of x(j), x(4+j), x(8+j), x(12+j); block j + 4 in
        // the high halves.
        const __m256i a[4] = {x0, x1, x2, x3};
        const __m256i b[4] = {x4, x5, x6, x7};
        const __m256i c[4] = {x8, x9, x10, x11};
        const __m256i e[4] = {x12, x13, x14, x15};
        // Selector 0x20 joins the low halves of two vectors and 0x31 the high ones. Words 0 to 7
        // of a block come from a and b, words 8 to 15 from c and e.
        for (int j = 0; j < 4; ++j) {
            xorStore(d + 64 * j, s + 64 * j, _mm256_permute2x128_si256(a[j], b[j], 0x20));
            xorStore(d + 64 * j + 32, s + 64 * j + 32, _mm256_permute2x128_si256(c[j], e[j], 0x20));
            xorStore(d + 64 * (j + 4), s + 64 * (j + 4), _mm256_permute2x128_si256(a[j], b[j], 0x31));
            xorStore(d + 64 * (j + 4) + 32, s + 64 * (j + 4) + 32,
                     _mm256_permute2x128_si256(c[j], e[j], 0x31));
        }
        ctr += 8;
        // Written back after each group, because the next pass reads the counter from state and a
        // caller finishing the tail continues from there.
        state[12] = static_cast<std::uint32_t>(ctr);
        state[13] = static_cast<std::uint32_t>(ctr >> 32);
        done += 512;
    }
    return done;
}

namespace {

// Splits four consecutive 16-byte blocks into five vectors of 26-bit limbs (lane j = block j),
// with the 2^128 bit set.
__attribute__((target("avx2"))) inline void loadBlocks(const std::uint8_t* m, __m256i l[5]) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    // Unpacking leaves the blocks in the order 0, 2, 1, 3; the permutation 0xD8 swaps the middle
    // two back.
    const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
    const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8);
    const __m256i mask = _mm256_set1_epi64x(M26);
    l[0] = _mm256_and_si256(lo, mask);
    l[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    // This limb straddles the 64-bit words: 12 bits come from the top of lo and 14 from the bottom
    // of hi.
    l[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                            mask);
    l[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    l[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
}

// d = h * r (per lane), carried back to about 26 bits per limb.
__attribute__((target("avx2"))) inline void mulReduce(__m256i h[5], const __m256i r[5],
                                                     const __m256i s[5]) {
#define mul _mm256_mul_epu32
#define add _mm256_add_epi64
    __m256i d0 = add(add(add(add(mul(h[0], r[0]), mul(h[1], s[4])), mul(h[2], s[3])), mul(h[3], s[2])), mul(h[4], s[1]));
    __m256i d1 = add(add(add(add(mul(h[0], r[1]), mul(h[1], r[0])), mul(h[2], s[4])), mul(h[3], s[3])), mul(h[4], s[2]));
    __m256i d2 = add(add(add(add(mul(h[0], r[2]), mul(h[1], r[1])), mul(h[2], r[0])), mul(h[3], s[4])), mul(h[4], s[3]));
    __m256i d3 = add(add(add(add(mul(h[0], r[3]), mul(h[1], r[2])), mul(h[2], r[1])), mul(h[3], r[0])), mul(h[4], s[4]));
    __m256i d4 = add(add(add(add(mul(h[0], r[4]), mul(h[1], r[3])), mul(h[2], r[2])), mul(h[3], r[1])), mul(h[4], r[0]));
    const __m256i mask = _mm256_set1_epi64x(M26);
    __m256i c;
    // Two carry chains, from d0 and from d3, are interleaved so that neighbouring steps don't wait
    // on each other.
    c = _mm256_srli_epi64(d0, 26); d0 = _mm256_and_si256(d0, mask); d1 = add(d1, c);
    c = _mm256_srli_epi64(d3, 26); d3 = _mm256_and_si256(d3, mask); d4 = add(d4, c);
    c = _mm256_srli_epi64(d1, 26); d1 = _mm256_and_si256(d1, mask); d2 = add(d2, c);
    c = _mm256_srli_epi64(d4, 26); d4 = _mm256_and_si256(d4, mask);
    // c plus 4 * c is the factor 5 for the carry that leaves the top limb.
    d0 = add(d0, add(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d2, 26); d2 = _mm256_and_si256(d2, mask); d3 = add(d3, c);
    c = _mm256_srli_epi64(d0, 26); d0 = _mm256_and_si256(d0, mask); d1 = add(d1, c);
    c = _mm256_srli_epi64(d3, 26); d3 = _mm256_and_si256(d3, mask); d4 = add(d4, c);
    h[0] = d0; h[1] = d1; h[2] = d2; h[3] = d3; h[4] = d4;
#undef mul
#undef add
}

}  // namespace

__attribute__((target("avx2"))) std::size_t poly1305BlocksAvx2(Poly1305State& st,
                                                               const std::uint8_t* m,
                                                               std::size_t nblocks) noexcept {
    // Rounds down to a multiple of four and declines fewer than 8 blocks. Of 11 blocks it takes 8,
    // and the return value tells the caller that three remain.
    nblocks &= ~std::size_t{3};
    if (nblocks < 8) return 0;
    // Must run before pow is read; pow[i] is used below as r^(i + 1).
    poly1305PreparePowers(st);
    // Each lane accumulates every fourth block with the multiplier r^4; the last group multiplies
    // lane j by r^(4 - j) instead, so that the lanes add up to the sequential result.
    __m256i r4[5], s4[5], rl[5], sl[5];
    for (int i = 0; i < 5; ++i) {
        r4[i] = _mm256_set1_epi64x(st.pow[3][i]);
        s4[i] = _mm256_set1_epi64x(std::uint64_t{st.pow[3][i]} * 5);
        rl[i] = _mm256_setr_epi64x(st.pow[3][i], st.pow[2][i], st.pow[1][i], st.pow[0][i]);
        sl[i] = _mm256_setr_epi64x(std::uint64_t{st.pow[3][i]} * 5, std::uint64_t{st.pow[2][i]} * 5,
                                   std::uint64_t{st.pow[1][i]} * 5, std::uint64_t{st.pow[0][i]} * 5);
    }
    __m256i h[5], l[5];
    loadBlocks(m, h);
    // The earlier accumulator joins lane 0 only, since the sequential method adds it to the first
    // block.
    for (int i = 0; i < 5; ++i) h[i] = _mm256_add_epi64(h[i], _mm256_setr_epi64x(st.h[i], 0, 0, 0));
    // Multiplying before adding leaves the last group for the final step. With 8 blocks, block 0
    // gets r^4 twice, so r^8, and block 1 gets r^4 * r^3 = r^7, just as in sequential order.
    for (std::size_t b = 4; b < nblocks; b += 4) {
        mulReduce(h, r4, s4);
        loadBlocks(m + 16 * b, l);
        for (int i = 0; i < 5; ++i) h[i] = _mm256_add_epi64(h[i], l[i]);
    }
    mulReduce(h, rl, sl);
    std::uint64_t sum[5];
    for (int i = 0; i < 5; ++i) {
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), h[i]);
        // The lane sums may exceed 26 bits, so they are passed on as 64-bit values.
        sum[i] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    poly1305StoreSum(st, sum);
    return nblocks;
}

}  // namespace quorlin::common::chacha_poly

#pragma GCC pop_options

#else

namespace quorlin::common::chacha_poly {
// On other platforms both kernels report that nothing was processed and leave state and buffers
// untouched, so all the work stays with the caller.
std::size_t chacha20XorAvx2(std::uint32_t*, std::uint8_t*, const std::uint8_t*, std::size_t) noexcept {
    return 0;
}
std::size_t poly1305BlocksAvx2(Poly1305State&, const std::uint8_t*, std::size_t) noexcept { return 0; }
}  // namespace quorlin::common::chacha_poly

#endif
