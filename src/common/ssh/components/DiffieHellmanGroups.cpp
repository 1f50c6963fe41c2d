/*
 * Supplies the primes of the fixed Diffie-Hellman groups and checks a public value against a
 * prime. Each prime is built on first request and then shared by reference for the life of the
 * process.
 */
#include "common/ssh/components/DiffieHellmanGroups.h"

#include <openssl/bn.h>

#include "common/logger/Log.h"

namespace quorlin::common {

// The groups are never destroyed: key-exchange self-tests may still read them on their own
// threads while the process runs its exit handlers.
namespace {
// Given a null argument, the OpenSSL getter allocates a new BIGNUM, which the BigInteger adopts.
BigInteger from(BIGNUM* (*get)(BIGNUM*)) { return BigInteger::adopt(get(nullptr)); }
}  // namespace

// The static is initialised once even when several threads call at the same time; the other groups
// work alike.
const BigInteger& DiffieHellmanGroups::group2() {
    static const BigInteger& p = *new BigInteger(from(BN_get_rfc2409_prime_1024));
    return p;
}
const BigInteger& DiffieHellmanGroups::group5() {
    static const BigInteger& p = *new BigInteger(from(BN_get_rfc3526_prime_1536));
    return p;
}
const BigInteger& DiffieHellmanGroups::group14() {
    static const BigInteger& p = *new BigInteger(from(BN_get_rfc3526_prime_2048));
    return p;
}
const BigInteger& DiffieHellmanGroups::group15() {
    static const BigInteger& p = *new BigInteger(from(BN_get_rfc3526_prime_3072));
    return p;
}
const BigInteger& DiffieHellmanGroups::group16() {
    static const BigInteger& p = *new BigInteger(from(BN_get_rfc3526_prime_4096));
    return p;
}
const BigInteger& DiffieHellmanGroups::group17() {
    static const BigInteger& p = *new BigInteger(from(BN_get_rfc3526_prime_6144));
    return p;
}
const BigInteger& DiffieHellmanGroups::group18() {
    static const BigInteger& p = *new BigInteger(from(BN_get_rfc3526_prime_8192));
    return p;
}

// The vector holds its own copies of the primes, from 1024 up to 8192 bits.
const std::vector<BigInteger>& DiffieHellmanGroups::allDefaultGroups() {
    static const std::vector<BigInteger>& all =
        *new std::vector<BigInteger>{group2(), group5(), group14(), group15(), group16(), group17(), group18()};
    return all;
}

bool DiffieHellmanGroups::verifyParameters(const BigInteger& value, const BigInteger& prime) {
    // The values 0, 1 and p-1 would confine the shared secret to a few predictable results. With p
    // = 23, the values 2 to 21 pass.
    if (value > BigInteger::one() && value < prime.subtract(BigInteger::one())) return true;
    Log::error("Invalid DH shared value (1 < y < p-1) {}", value.toString(16));
    return false;
}

bool DiffieHellmanGroups::verifyParameters(std::span<const std::uint8_t> value, const BigInteger& prime) {
    // Read as unsigned, a leading byte of 0x80 or more does not make the value negative.
    return verifyParameters(BigInteger::fromUnsigned(value), prime);
}

}  // namespace quorlin::common
