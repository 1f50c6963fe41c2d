// The fixed finite-field Diffie-Hellman groups (RFC 2409 second Oakley group, RFC 3526 groups 5
// and 14 to 18; generator 2) and the check of a peer's public value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/util/BigInteger.h"

namespace quorlin::common {

class DiffieHellmanGroups {
public:
    static const BigInteger& group2();
    static const BigInteger& group5();
    static const BigInteger& group14();
    static const BigInteger& group15();
    static const BigInteger& group16();
    static const BigInteger& group17();
    static const BigInteger& group18();
    // The seven primes in ascending size.
    static const std::vector<BigInteger>& allDefaultGroups();

    // True when 1 < value < prime - 1; otherwise logs at ERROR and answers false.
    static bool verifyParameters(const BigInteger& value, const BigInteger& prime);
    // The same for an unsigned big-endian value.
    static bool verifyParameters(std::span<const std::uint8_t> value, const BigInteger& prime);
};

}  // namespace quorlin::common
