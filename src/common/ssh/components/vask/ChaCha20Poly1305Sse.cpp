// SSSE3 kernels of ChaCha20 (four blocks at a time) and Poly1305 (four blocks at a time in two
// pairs of SSE2 lanes, in the same radix 2^26 as the portable code). Only called when the
// processor reports SSSE3, which x86-64 machines without AVX2 still have.
#include <cstddef>
#include <cstdint>

#include "common/ssh/components/vask/ChaCha20Poly1305Kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#pragma GCC push_options
#pragma GCC target("ssse3")
#include <tmmintrin.h>

namespace quorlin::common::chacha_poly {

namespace {

#define SSE_FN __attribute__((target("ssse3"))) inline

SSE_FN __m128i rotl16(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}

SSE_FN __m128i rotl8(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}

template <int N>
SSE_FN __m128i rotl(__m128i v) {
    return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

// Two quarter rounds step by step, which keeps fewer values alive at once than four (SSE has only
// sixteen registers for the sixteen words).
#define QR2(a, b, c, d, e, f, g, h)                                                          \
    a = _mm_add_epi32(a, b); e = _mm_add_epi32(e, f);                                        \
    d = rotl16(_mm_xor_si128(d, a)); h = rotl16(_mm_xor_si128(h, e));                        \
    c = _mm_add_epi32(c, d); g = _mm_add_epi32(g, h);                                        \
    b = rotl<12>(_mm_xor_si128(b, c)); f = rotl<12>(_mm_xor_si128(f, g));                    \
    a = _mm_add_epi32(a, b); e = _mm_add_epi32(e, f);                                        \
    d = rotl8(_mm_xor_si128(d, a)); h = rotl8(_mm_xor_si128(h, e));                          \
    c = _mm_add_epi32(c, d); g = _mm_add_epi32(g, h);                                        \
    b = rotl<7>(_mm_xor_si128(b, c)); f = rotl<7>(_mm_xor_si128(f, g));

// Four vectors of one word of four blocks each become, per vector, four words of one block.
SSE_FN void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b);
    const __m128i t1 = _mm_unpackhi_epi32(a, b);
    const __m128i t2 = _mm_unpacklo_epi32(c, d);
    const __m128i t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    d = _mm_unpackhi_epi64(t1, t3);
}

SSE_FN void xorStore(std::uint8_t* dst, const std::uint8_t* src, __m128i ks) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_xor_si128(in, ks));
}

constexpr std::uint32_t M26 = 0x3FFFFFF;

}  // namespace

__attribute__((target("ssse3"))) std::size_t chacha20XorSse(std::uint32_t state[16], std::uint8_t* dst,
                                                            const std::uint8_t* src, std::size_t len) noexcept {
    std::size_t done = 0;
    __m128i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm_set1_epi32(static_cast<int>(state[i]));
    while (len - done >= 256) {
        const std::uint64_t ctr = std::uint64_t{state[12]} | std::uint64_t{state[13]} << 32;
        in[12] = _mm_setr_epi32(static_cast<int>(ctr), static_cast<int>(ctr + 1), static_cast<int>(ctr + 2),
                                static_cast<int>(ctr + 3));
        in[13] = _mm_setr_epi32(static_cast<int>(ctr >> 32), static_cast<int>((ctr + 1) >> 32),
                                static_cast<int>((ctr + 2) >> 32), static_cast<int>((ctr + 3) >> 32));
        __m128i x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5], x6 = in[6],
                x7 = in[7], x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11], x12 = in[12],
                x13 = in[13], x14 = in[14], x15 = in[15];
        for (int r = 0; r < 10; ++r) {
            QR2(x0, x4, x8, x12, x1, x5, x9, x13) QR2(x2, x6, x10, x14, x3, x7, x11, x15)
            QR2(x0, x5, x10, x15, x1, x6, x11, x12) QR2(x2, x7, x8, x13, x3, x4, x9, x14)
        }
        x0 = _mm_add_epi32(x0, in[0]); x1 = _mm_add_epi32(x1, in[1]);
        x2 = _mm_add_epi32(x2, in[2]); x3 = _mm_add_epi32(x3, in[3]);
        x4 = _mm_add_epi32(x4, in[4]); x5 = _mm_add_epi32(x5, in[5]);
        x6 = _mm_add_epi32(x6, in[6]); x7 = _mm_add_epi32(x7, in[7]);
        x8 = _mm_add_epi32(x8, in[8]); x9 = _mm_add_epi32(x9, in[9]);
        x10 = _mm_add_epi32(x10, in[10]); x11 = _mm_add_epi32(x11, in[11]);
        x12 = _mm_add_epi32(x12, in[12]); x13 = _mm_add_epi32(x13, in[13]);
        x14 = _mm_add_epi32(x14, in[14]); x15 = _mm_add_epi32(x15, in[15]);
        const std::uint8_t* s = src + done;
        std::uint8_t* d = dst + done;
        // After a transpose, vector j of a group of four holds 16 bytes of block j.
        transpose4(x0, x1, x2, x3);
        xorStore(d, s, x0); xorStore(d + 64, s + 64, x1); xorStore(d + 128, s + 128, x2); xorStore(d + 192, s + 192, x3);
        transpose4(x4, x5, x6, x7);
        xorStore(d + 16, s + 16, x4); xorStore(d + 80, s + 80, x5); xorStore(d + 144, s + 144, x6); xorStore(d + 208, s + 208, x7);
        transpose4(x8, x9, x10, x11);
        xorStore(d + 32, s + 32, x8); xorStore(d + 96, s + 96, x9); xorStore(d + 160, s + 160, x10); xorStore(d + 224, s + 224, x11);
        transpose4(x12, x13, x14, x15);
        xorStore(d + 48, s + 48, x12); xorStore(d + 112, s + 112, x13); xorStore(d + 176, s + 176, x14); xorStore(d + 240, s + 240, x15);
        state[12] = static_cast<std::uint32_t>(ctr + 4);
        state[13] = static_cast<std::uint32_t>((ctr + 4) >> 32);
        done += 256;
    }
    return done;
}

namespace {

// Splits two consecutive 16-byte blocks into five pairs of 26-bit limbs, with the 2^128 bit set.
SSE_FN void loadPair(const std::uint8_t* m, __m128i l[5]) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 16));
    const __m128i lo = _mm_unpacklo_epi64(a, b);
    const __m128i hi = _mm_unpackhi_epi64(a, b);
    const __m128i mask = _mm_set1_epi64x(M26);
    l[0] = _mm_and_si128(lo, mask);
    l[1] = _mm_and_si128(_mm_srli_epi64(lo, 26), mask);
    l[2] = _mm_and_si128(_mm_or_si128(_mm_srli_epi64(lo, 52), _mm_slli_epi64(hi, 12)), mask);
    l[3] = _mm_and_si128(_mm_srli_epi64(hi, 14), mask);
    l[4] = _mm_or_si128(_mm_srli_epi64(hi, 40), _mm_set1_epi64x(1 << 24));
}

// h = h * r + m in two lanes, carried back to about 26 bits per limb. The multipliers come from
// memory, so that SSE's two-operand multiply copies them rather than the accumulator.
SSE_FN void mulAdd(__m128i h[5], const __m128i r[5], const __m128i s[5], const __m128i m[5]) {
#define MUL _mm_mul_epu32
#define ADD _mm_add_epi64
    __m128i d0 = ADD(ADD(ADD(ADD(MUL(r[0], h[0]), MUL(s[4], h[1])), MUL(s[3], h[2])), MUL(s[2], h[3])), MUL(s[1], h[4]));
    __m128i d1 = ADD(ADD(ADD(ADD(MUL(r[1], h[0]), MUL(r[0], h[1])), MUL(s[4], h[2])), MUL(s[3], h[3])), MUL(s[2], h[4]));
    __m128i d2 = ADD(ADD(ADD(ADD(MUL(r[2], h[0]), MUL(r[1], h[1])), MUL(r[0], h[2])), MUL(s[4], h[3])), MUL(s[3], h[4]));
    __m128i d3 = ADD(ADD(ADD(ADD(MUL(r[3], h[0]), MUL(r[2], h[1])), MUL(r[1], h[2])), MUL(r[0], h[3])), MUL(s[4], h[4]));
    __m128i d4 = ADD(ADD(ADD(ADD(MUL(r[4], h[0]), MUL(r[3], h[1])), MUL(r[2], h[2])), MUL(r[1], h[3])), MUL(r[0], h[4]));
    const __m128i mask = _mm_set1_epi64x(M26);
    __m128i c;
    c = _mm_srli_epi64(d0, 26); d0 = _mm_and_si128(d0, mask); d1 = ADD(d1, c);
    c = _mm_srli_epi64(d3, 26); d3 = _mm_and_si128(d3, mask); d4 = ADD(d4, c);
    c = _mm_srli_epi64(d1, 26); d1 = _mm_and_si128(d1, mask); d2 = ADD(d2, c);
    c = _mm_srli_epi64(d4, 26); d4 = _mm_and_si128(d4, mask);
    d0 = ADD(d0, ADD(c, _mm_slli_epi64(c, 2)));
    c = _mm_srli_epi64(d2, 26); d2 = _mm_and_si128(d2, mask); d3 = ADD(d3, c);
    c = _mm_srli_epi64(d0, 26); d0 = _mm_and_si128(d0, mask); d1 = ADD(d1, c);
    c = _mm_srli_epi64(d3, 26); d3 = _mm_and_si128(d3, mask); d4 = ADD(d4, c);
    h[0] = ADD(d0, m[0]); h[1] = ADD(d1, m[1]); h[2] = ADD(d2, m[2]); h[3] = ADD(d3, m[3]); h[4] = ADD(d4, m[4]);
#undef MUL
#undef ADD
}

// Two lanes of multipliers (lane 0, lane 1) and their fivefold values.
SSE_FN void multipliers(const std::uint32_t a[5], const std::uint32_t b[5], __m128i r[5], __m128i s[5]) {
    for (int i = 0; i < 5; ++i) {
        r[i] = _mm_set_epi64x(b[i], a[i]);
        s[i] = _mm_set_epi64x(std::uint64_t{b[i]} * 5, std::uint64_t{a[i]} * 5);
    }
}

}  // namespace

__attribute__((target("ssse3"))) std::size_t poly1305BlocksSse(Poly1305State& st, const std::uint8_t* m,
                                                               std::size_t nblocks) noexcept {
    nblocks &= ~std::size_t{3};
    if (nblocks < 8) return 0;
    poly1305PreparePowers(st);
    // Four lanes in two independent pairs (blocks 4k, 4k + 1 and 4k + 2, 4k + 3), each lane taking
    // every fourth block with the multiplier r^4. The last step multiplies lane j by r^(4 - j)
    // instead, so that the lanes add up to the sequential result.
    __m128i r4[5], s4[5];
    multipliers(st.pow[3], st.pow[3], r4, s4);
    __m128i a[5], b[5], la[5], lb[5];
    loadPair(m, a);
    loadPair(m + 32, b);
    for (int i = 0; i < 5; ++i) a[i] = _mm_add_epi64(a[i], _mm_set_epi64x(0, st.h[i]));
    for (std::size_t k = 4; k < nblocks; k += 4) {
        loadPair(m + 16 * k, la);
        mulAdd(a, r4, s4, la);
        loadPair(m + 16 * k + 32, lb);
        mulAdd(b, r4, s4, lb);
    }
    __m128i ra[5], sa[5], rb[5], sb[5];
    multipliers(st.pow[3], st.pow[2], ra, sa);
    multipliers(st.pow[1], st.pow[0], rb, sb);
    const __m128i zero[5] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                             _mm_setzero_si128()};
    mulAdd(a, ra, sa, zero);
    mulAdd(b, rb, sb, zero);
    std::uint64_t sum[5];
    for (int i = 0; i < 5; ++i) {
        alignas(16) std::uint64_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), a[i]);
        _mm_store_si128(reinterpret_cast<__m128i*>(v + 2), b[i]);
        sum[i] = v[0] + v[1] + v[2] + v[3];
    }
    poly1305StoreSum(st, sum);
    return nblocks;
}

#undef SSE_FN
#undef QR2

}  // namespace quorlin::common::chacha_poly

#pragma GCC pop_options

#else

namespace quorlin::common::chacha_poly {
std::size_t chacha20XorSse(std::uint32_t*, std::uint8_t*, const std::uint8_t*, std::size_t) noexcept { return 0; }
std::size_t poly1305BlocksSse(Poly1305State&, const std::uint8_t*, std::size_t) noexcept { return 0; }
}  // namespace quorlin::common::chacha_poly

#endif
