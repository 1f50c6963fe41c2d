#include "common/ssh/components/vask/Curve25519.h"

#include <algorithm>
#include <string>

#include "common/util/Exceptions.h"

namespace quorlin::common {

namespace {

constexpr std::int64_t M26 = 0x3FFFFFF;
constexpr std::int64_t M25 = 0x1FFFFFF;

// Reduces the nineteen column sums of a product (c[n] for n = 0..18) into r, carrying in the
// order limb 8, 9, 0..7, 8 and leaving limb 9 unmasked.
inline void reduce(Curve25519::long10& r, const std::int64_t* c) {
    std::int64_t t = c[8] + 19 * c[18];
    r.v[8] = t & M26;
    t = (t >> 26) + c[9];
    r.v[9] = t & M25;
    t = 19 * (t >> 25) + c[0] + 19 * c[10];
    r.v[0] = t & M26;
#pragma GCC unroll 8
    for (int n = 1; n < 8; ++n) {
        t = (t >> ((n & 1) ? 26 : 25)) + c[n] + 19 * c[n + 10];
        r.v[n] = t & ((n & 1) ? M25 : M26);
    }
    t = (t >> 25) + r.v[8];
    r.v[8] = t & M26;
    r.v[9] += t >> 26;
}

void requireKey(std::span<const std::uint8_t> bytes, const char* what) {
    if (bytes.data() == nullptr) throw NullPointerException(std::string(what) + " is absent");
    if (bytes.size() < Curve25519::KEY_SIZE) {
        throw IndexOutOfBoundsException(std::string(what) + " needs 32 bytes, got " +
                                        std::to_string(bytes.size()));
    }
}

// Exchanges a and b when swap is 1, leaves them when it is 0, without a branch on swap.
inline void cswap(Curve25519::long10& a, Curve25519::long10& b, std::int64_t swap) {
    const std::int64_t mask = -swap;
    for (int i = 0; i < 10; ++i) {
        const std::int64_t d = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= d;
        b.v[i] ^= d;
    }
}

inline void montPrep(Curve25519::long10& t1, Curve25519::long10& t2, const Curve25519::long10& x,
                     const Curve25519::long10& z) {
    Curve25519::add(t1, x, z);
    Curve25519::sub(t2, x, z);
}

// A = A + B given the u-coordinate dx of A - B; t1..t4 hold the prepared sums and differences.
inline void montAdd(Curve25519::long10& t1, Curve25519::long10& t2, const Curve25519::long10& t3,
                    const Curve25519::long10& t4, Curve25519::long10& ax, Curve25519::long10& az,
                    const Curve25519::long10& dx) {
    Curve25519::mul(ax, t2, t3);
    Curve25519::mul(az, t1, t4);
    Curve25519::add(t1, ax, az);
    Curve25519::sub(t2, ax, az);
    Curve25519::sqr(ax, t1);
    Curve25519::sqr(t1, t2);
    Curve25519::mul(az, t1, dx);
}

// B = 2B from the prepared t3 = Bx + Bz and t4 = Bx - Bz.
inline void montDbl(Curve25519::long10& t1, Curve25519::long10& t2, const Curve25519::long10& t3,
                    const Curve25519::long10& t4, Curve25519::long10& bx, Curve25519::long10& bz) {
    Curve25519::sqr(t1, t3);
    Curve25519::sqr(t2, t4);
    Curve25519::mul(bx, t1, t2);
    Curve25519::sub(t2, t1, t2);
    Curve25519::mul_small(bz, t2, 121665);
    Curve25519::add(t1, t1, bz);
    Curve25519::mul(bz, t1, t2);
}

}  // namespace

void Curve25519::clamp(std::span<std::uint8_t> k) {
    requireKey(k, "Private key");
    k[0] &= 0xF8;
    k[31] = static_cast<std::uint8_t>((k[31] & 0x7F) | 0x40);
}

void Curve25519::unpack(long10& x, const std::uint8_t* m) {
    auto b = [m](int i) -> std::int64_t { return m[i]; };
    x.v[0] = b(0) | b(1) << 8 | b(2) << 16 | (b(3) & 0x03) << 24;
    x.v[1] = (b(3) & 0xFC) >> 2 | b(4) << 6 | b(5) << 14 | (b(6) & 0x07) << 22;
    x.v[2] = (b(6) & 0xF8) >> 3 | b(7) << 5 | b(8) << 13 | (b(9) & 0x1F) << 21;
    x.v[3] = (b(9) & 0xE0) >> 5 | b(10) << 3 | b(11) << 11 | (b(12) & 0x3F) << 19;
    x.v[4] = (b(12) & 0xC0) >> 6 | b(13) << 2 | b(14) << 10 | b(15) << 18;
    x.v[5] = b(16) | b(17) << 8 | b(18) << 16 | (b(19) & 0x01) << 24;
    x.v[6] = (b(19) & 0xFE) >> 1 | b(20) << 7 | b(21) << 15 | (b(22) & 0x07) << 23;
    x.v[7] = (b(22) & 0xF8) >> 3 | b(23) << 5 | b(24) << 13 | (b(25) & 0x0F) << 21;
    x.v[8] = (b(25) & 0xF0) >> 4 | b(26) << 4 | b(27) << 12 | (b(28) & 0x3F) << 20;
    x.v[9] = (b(28) & 0xC0) >> 6 | b(29) << 2 | b(30) << 10 | b(31) << 18;
}

int Curve25519::is_overflow(const long10& x) {
    const auto& v = x.v;
    return ((v[0] > 0x3FFFFED - 1) && ((v[1] & v[3] & v[5] & v[7] & v[9]) == M25) &&
            ((v[2] & v[4] & v[6] & v[8]) == M26)) ||
           (v[9] > M25);
}

void Curve25519::pack(const long10& x, std::uint8_t* m) {
    const auto& v = x.v;
    std::int64_t ld = is_overflow(x) - (v[9] < 0 ? 1 : 0);
    const std::int64_t ud = ld * -(std::int64_t{1} << 25);
    ld *= 19;
    std::int64_t t = ld + v[0] + v[1] * (std::int64_t{1} << 26);
    auto put = [m](int at, std::int64_t value) {
        for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(0, t);
    t = (t >> 32) + v[2] * (std::int64_t{1} << 19);
    put(4, t);
    t = (t >> 32) + v[3] * (std::int64_t{1} << 13);
    put(8, t);
    t = (t >> 32) + v[4] * (std::int64_t{1} << 6);
    put(12, t);
    t = (t >> 32) + v[5] + v[6] * (std::int64_t{1} << 25);
    put(16, t);
    t = (t >> 32) + v[7] * (std::int64_t{1} << 19);
    put(20, t);
    t = (t >> 32) + v[8] * (std::int64_t{1} << 12);
    put(24, t);
    t = (t >> 32) + (v[9] + ud) * (std::int64_t{1} << 6);
    put(28, t);
}

void Curve25519::add(long10& r, const long10& a, const long10& b) {
    for (int i = 0; i < 10; ++i) r.v[i] = a.v[i] + b.v[i];
}

void Curve25519::sub(long10& r, const long10& a, const long10& b) {
    for (int i = 0; i < 10; ++i) r.v[i] = a.v[i] - b.v[i];
}

void Curve25519::mul(long10& r, const long10& a, const long10& b) {
    // Column sums; a product of two odd limbs carries an extra factor 2 (their weights add up to
    // one bit more than the weight of the result limb).
    std::int64_t c[19] = {};
    std::int64_t b2[10];
#pragma GCC unroll 10
    for (int j = 0; j < 10; ++j) b2[j] = (j & 1) ? 2 * b.v[j] : b.v[j];
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
        const std::int64_t ai = a.v[i];
        if (i & 1) {
#pragma GCC unroll 10
            for (int j = 0; j < 10; ++j) c[i + j] += ai * b2[j];
        } else {
#pragma GCC unroll 10
            for (int j = 0; j < 10; ++j) c[i + j] += ai * b.v[j];
        }
    }
    reduce(r, c);
}

void Curve25519::sqr(long10& r, const long10& a) {
    // The same column sums as mul(r, a, a), with each cross product computed once and doubled.
    std::int64_t c[19] = {};
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
        const std::int64_t ai = a.v[i];
        c[2 * i] += ((i & 1) ? 2 * ai : ai) * ai;
        const std::int64_t ai2 = 2 * ai;
        const std::int64_t ai4 = 4 * ai;
#pragma GCC unroll 10
        for (int j = i + 1; j < 10; ++j) c[i + j] += ((i & j & 1) ? ai4 : ai2) * a.v[j];
    }
    reduce(r, c);
}

void Curve25519::mul_small(long10& r, const long10& a, std::int64_t factor) {
    std::int64_t t = a.v[8] * factor;
    r.v[8] = t & M26;
    t = (t >> 26) + a.v[9] * factor;
    r.v[9] = t & M25;
    t = 19 * (t >> 25) + a.v[0] * factor;
    r.v[0] = t & M26;
    for (int n = 1; n < 8; ++n) {
        t = (t >> ((n & 1) ? 26 : 25)) + a.v[n] * factor;
        r.v[n] = t & ((n & 1) ? M25 : M26);
    }
    t = (t >> 25) + r.v[8];
    r.v[8] = t & M26;
    r.v[9] += t >> 26;
}

void Curve25519::recip(long10& r, const long10& a, int /*flag*/) {
    // a^(p-2) = a^(2^255 - 21): 254 squarings and 11 multiplications.
    long10 z2, z9, z11, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0, t0, t1;
    auto sqrN = [](long10& out, const long10& in, int n) {
        sqr(out, in);
        for (int i = 1; i < n; ++i) sqr(out, out);
    };
    sqr(z2, a);              // 2
    sqrN(t1, z2, 2);         // 8
    mul(z9, t1, a);          // 9
    mul(z11, z9, z2);        // 11
    sqr(t0, z11);            // 22
    mul(z2_5_0, t0, z9);     // 2^5 - 1
    sqrN(t0, z2_5_0, 5);
    mul(z2_10_0, t0, z2_5_0);  // 2^10 - 1
    sqrN(t0, z2_10_0, 10);
    mul(z2_20_0, t0, z2_10_0);  // 2^20 - 1
    sqrN(t0, z2_20_0, 20);
    mul(t1, t0, z2_20_0);  // 2^40 - 1
    sqrN(t0, t1, 10);
    mul(z2_50_0, t0, z2_10_0);  // 2^50 - 1
    sqrN(t0, z2_50_0, 50);
    mul(z2_100_0, t0, z2_50_0);  // 2^100 - 1
    sqrN(t0, z2_100_0, 100);
    mul(t1, t0, z2_100_0);  // 2^200 - 1
    sqrN(t0, t1, 50);
    mul(t1, t0, z2_50_0);  // 2^250 - 1
    sqrN(t0, t1, 5);
    mul(r, t0, z11);  // 2^255 - 21
}

void Curve25519::keygen(std::span<std::uint8_t> publicKey, std::span<std::uint8_t> signingKey,
                        std::span<std::uint8_t> k) {
    // Check the output before clamping, so that a failing call leaves the key as it was.
    requireKey(publicKey, "Output");
    clamp(k);
    core(publicKey, signingKey, k, std::nullopt);
}

void Curve25519::core(std::span<std::uint8_t> out, std::span<std::uint8_t> /*signingKey*/,
                      std::span<const std::uint8_t> k,
                      std::optional<std::span<const std::uint8_t>> u) {
    requireKey(out, "Output");
    requireKey(k, "Private key");
    long10 dx;
    if (u) {
        requireKey(*u, "Public value");
        // The top bit of a u-coordinate is not part of it (RFC 7748 section 5): decode the low 255
        // bits only, so that a peer's value means what it means to every other implementation.
        std::uint8_t masked[KEY_SIZE];
        std::copy_n(u->data(), KEY_SIZE, masked);
        masked[KEY_SIZE - 1] &= 0x7F;
        unpack(dx, masked);
    } else {
        dx.v[0] = 9;
    }

    long10 x0, z0, x1 = dx, z1;
    x0.v[0] = 1;
    z1.v[0] = 1;
    long10 t1, t2, t3, t4;
    for (int i = 31; i >= 0; --i) {
        for (int j = 7; j >= 0; --j) {
            // The bit picks which point is doubled (B) and which receives the sum (A). Instead of
            // picking by index, swap the pairs so that A sits in (x0, z0), and swap back after.
            const std::int64_t bit = (k[i] >> j) & 1;
            const std::int64_t swap = 1 - bit;  // A = pair[1 - bit]
            cswap(x0, x1, swap);
            cswap(z0, z1, swap);
            montPrep(t1, t2, x0, z0);
            montPrep(t3, t4, x1, z1);
            montAdd(t1, t2, t3, t4, x0, z0, dx);
            montDbl(t1, t2, t3, t4, x1, z1);
            cswap(x0, x1, swap);
            cswap(z0, z1, swap);
        }
    }
    recip(t1, z0, 0);
    mul(dx, x0, t1);
    pack(dx, out.data());
}

bool Curve25519::isAllZero(std::span<const std::uint8_t> secret) noexcept {
    std::uint8_t acc = 0;
    for (std::uint8_t b : secret) acc |= b;
    // 1 when acc is zero, computed without a data-dependent branch.
    const unsigned isZero = (static_cast<unsigned>(acc) - 1U) >> 8;
    return (isZero & 1U) != 0;
}

}  // namespace quorlin::common
