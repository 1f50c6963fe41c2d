/*
 * Fills buffers from OpenSSL's RAND_bytes; the other methods all draw through nextBytes, which
 * throws when the source fails.
 */
#include "common/util/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>

#include "common/util/Exceptions.h"

namespace quorlin::common {

void SecureRandom::nextBytes(std::span<std::uint8_t> out) {
    std::size_t off = 0;
    while (off < out.size()) {
        // RAND_bytes takes an int count, so larger buffers are filled in several rounds.
        int n = static_cast<int>(std::min<std::size_t>(out.size() - off, INT_MAX));
        if (RAND_bytes(out.data() + off, n) != 1) throw IllegalStateException("Secure random source failed");
        off += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> SecureRandom::bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    nextBytes(v);
    return v;
}

std::uint32_t SecureRandom::nextInt() {
    std::uint8_t b[4];
    nextBytes(b);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

std::uint32_t SecureRandom::nextInt(std::uint32_t bound) {
    if (bound == 0) throw IllegalArgumentException("bound must be positive");
    // The limit is a multiple of bound, which keeps the remainder unbiased. For bound 10 it is
    // 4294967290, and the six values from there up are drawn again.
    std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    for (;;) {
        std::uint32_t v = nextInt();
        if (v < limit) return v % bound;
    }
}

}  // namespace quorlin::common
