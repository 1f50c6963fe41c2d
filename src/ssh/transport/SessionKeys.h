// Session keys (RFC 4253 section 7.2): each key and IV is hashed from the shared secret K, the
// exchange hash H, a letter and the session identifier, extended by further hash steps as long
// as more bytes are wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/util/SecretBytes.h"

namespace quorlin::common {
class Digest;
}

namespace quorlin::ssh {

// The key letters of RFC 4253 as the client uses them.
struct KeyLetters {
    static constexpr char IV_OUT = 'A';
    static constexpr char IV_IN = 'B';
    static constexpr char KEY_OUT = 'C';
    static constexpr char KEY_IN = 'D';
    static constexpr char MAC_OUT = 'E';
    static constexpr char MAC_IN = 'F';
};

// HASH(K || H || letter || session_id), then HASH(K || H || K1), HASH(K || H || K1 || K2), ...
// until at least `length` bytes exist; all blocks are returned (a whole number of hash outputs).
// K is the bytes of the mpint value of the secret; it is fed with its 4-byte length.
common::SecretBytes deriveSessionKey(common::Digest& digest, std::span<const std::uint8_t> secret,
                                     std::span<const std::uint8_t> exchangeHash, char letter,
                                     std::span<const std::uint8_t> sessionId, std::size_t length);

}  // namespace quorlin::ssh
