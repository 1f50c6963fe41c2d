// RSA arithmetic the key decoders need beyond what a key blob carries.
#pragma once

#include "common/util/BigInteger.h"

namespace quorlin::common {

class Rsa {
public:
    // The CRT exponent for one prime: d mod (p - 1), non-negative (RFC 8017 section 3.2).
    static BigInteger getPrimeExponent(const BigInteger& privateExponent, const BigInteger& prime);
};

}  // namespace quorlin::common
