// bcrypt_pbkdf as OpenBSD defines it: the key derivation of OpenSSH's "openssh-key-v1" private
// key format (kdf name "bcrypt"). SHA-512 comes from the cryptography provider, Blowfish is the
// library's own (BCrypt). Results are bit for bit those of OpenBSD; unlike OpenBSD, a salt of any
// length is accepted.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/util/Exceptions.h"

namespace quorlin::common {

QUORLIN_DECLARE_ERROR(NegativeArraySizeException, RuntimeException)

class BCryptKDF {
public:
    // Derives outputLength bytes (1 to 1024) from the passphrase bytes and the salt (both not
    // empty) with the given rounds (at least 1). Errors: NegativeArraySizeException for a negative
    // length, then IllegalArgumentException "Not enough rounds." and "Invalid pass, salt or key.".
    static std::vector<std::uint8_t> bcrypt_pbkdf(std::span<const std::uint8_t> passphrase,
                                                  std::span<const std::uint8_t> salt, int outputLength,
                                                  int rounds);
    // One block hash of the 64-byte hashed passphrase and hashed salt: 32 bytes.
    static std::vector<std::uint8_t> bcrypt_hash(std::span<const std::uint8_t> hashedPassphrase,
                                                 std::span<const std::uint8_t> hashedSalt);
};

}  // namespace quorlin::common
