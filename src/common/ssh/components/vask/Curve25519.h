// X25519 Diffie-Hellman on Curve25519 with our own field arithmetic: ten signed 64-bit limbs in
// radix 2^25.5, a Montgomery ladder over all 256 bits of the multiplier, no big-number library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorlin::common {

class Curve25519 {
public:
    Curve25519() = delete;

    static constexpr std::size_t KEY_SIZE = 32;

    // Clamps the 32-byte private key k in place and writes its public value (k times the base
    // point) to publicKey. signingKey is accepted for the classic signature and never written.
    static void keygen(std::span<std::uint8_t> publicKey, std::span<std::uint8_t> signingKey,
                       std::span<std::uint8_t> k);

    // Writes k times u to out; all 256 bits of k are used unchanged. Bit 255 of u is ignored, as
    // RFC 7748 decodes a u-coordinate; an absent u means the base point 9. A u or k shorter than 32 bytes, or an output shorter than 32 bytes, raises
    // IndexOutOfBoundsException before anything is written; an absent k or output raises
    // NullPointerException.
    static void core(std::span<std::uint8_t> out, std::span<std::uint8_t> signingKey,
                     std::span<const std::uint8_t> k,
                     std::optional<std::span<const std::uint8_t>> u = std::nullopt);

    // True when all bytes of a shared secret are zero, in time independent of the contents. A key
    // exchange refuses such a secret (the peer sent a point of small order).
    static bool isAllZero(std::span<const std::uint8_t> secret) noexcept;

    // One field element: limb i has weight 2^ceil(25.5 * i).
    struct long10 {
        std::int64_t v[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    };

    static void clamp(std::span<std::uint8_t> k);
    static void unpack(long10& x, const std::uint8_t* m);
    static void pack(const long10& x, std::uint8_t* m);
    static int is_overflow(const long10& x);
    static void add(long10& r, const long10& a, const long10& b);
    static void sub(long10& r, const long10& a, const long10& b);
    static void mul(long10& r, const long10& a, const long10& b);
    static void sqr(long10& r, const long10& a);
    static void mul_small(long10& r, const long10& a, std::int64_t factor);
    static void recip(long10& r, const long10& a, int flag);
};

}  // namespace quorlin::common
