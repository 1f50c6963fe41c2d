/*
 * Takes d modulo p - 1: p = 11 and d = 23 give 3.
 */
#include "common/util/Rsa.h"

namespace quorlin::common {

BigInteger Rsa::getPrimeExponent(const BigInteger& privateExponent, const BigInteger& prime) {
    return privateExponent.mod(prime.subtract(BigInteger::one()));
}

}  // namespace quorlin::common
