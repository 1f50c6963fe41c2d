// The bulk loops of ChaCha20 and Poly1305: a portable implementation and, on x86-64 machines, an
// SSSE3 one (four ChaCha20 blocks and four Poly1305 blocks at a time) and an AVX2 one (eight
// ChaCha20 blocks and four Poly1305 blocks at a time). All compute exactly the same values; the
// packet cipher picks the fastest one the processor supports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlin::common::chacha_poly {

enum class Kernel { Portable, Sse, Avx2 };

bool kernelAvailable(Kernel kernel) noexcept;
// The kernel in use; the best available one unless a test chose another.
Kernel activeKernel() noexcept;
// Chooses the kernel for the whole process (used by tests and benchmarks); an unavailable kernel
// is ignored and the portable one used instead.
void setKernel(Kernel kernel) noexcept;

// XORs len bytes of src with the ChaCha20 key stream of state into dst (src and dst may be the
// same). state[12..13] is the 64-bit block counter, advanced once per block begun.
void chacha20Xor(std::uint32_t state[16], std::uint8_t* dst, const std::uint8_t* src,
                 std::size_t len) noexcept;
void chacha20XorPortable(std::uint32_t state[16], std::uint8_t* dst, const std::uint8_t* src,
                         std::size_t len) noexcept;
// Handle whole multiples of 512 (AVX2) or 256 (SSSE3) bytes and return how many bytes they handled
// (0 where the instructions are not compiled in).
std::size_t chacha20XorAvx2(std::uint32_t state[16], std::uint8_t* dst, const std::uint8_t* src,
                            std::size_t len) noexcept;
std::size_t chacha20XorSse(std::uint32_t state[16], std::uint8_t* dst, const std::uint8_t* src,
                           std::size_t len) noexcept;

// Poly1305 accumulator and key in radix 2^26.
struct Poly1305State {
    std::uint32_t r[5];
    std::uint32_t s[4];  // 5 * r[1..4]
    std::uint32_t h[5];
    // r^1 .. r^4 for the four-way loop, computed on first use.
    std::uint32_t pow[4][5];
    bool powReady;
};

// h = (h + m) * r for nblocks full 16-byte blocks (each with the 2^128 bit).
void poly1305BlocksPortable(Poly1305State& st, const std::uint8_t* m, std::size_t nblocks) noexcept;
// Handle a multiple of four blocks (at least eight) and return how many blocks they handled.
std::size_t poly1305BlocksAvx2(Poly1305State& st, const std::uint8_t* m,
                               std::size_t nblocks) noexcept;
std::size_t poly1305BlocksSse(Poly1305State& st, const std::uint8_t* m,
                              std::size_t nblocks) noexcept;
void poly1305Blocks(Poly1305State& st, const std::uint8_t* m, std::size_t nblocks) noexcept;

// r = a * b mod 2^130 - 5 on normalised limbs (for the key powers).
void poly1305MulLimbs(std::uint32_t r[5], const std::uint32_t a[5], const std::uint32_t b[5]) noexcept;
// The four-way kernels' shared steps: r^1 .. r^4 on first use, and the carry of the lane sums
// back into the accumulator.
void poly1305PreparePowers(Poly1305State& st) noexcept;
void poly1305StoreSum(Poly1305State& st, std::uint64_t sum[5]) noexcept;

}  // namespace quorlin::common::chacha_poly
