// The check that a key file's public key is the one its private key belongs to. A pair that does
// not match cannot sign for its own public key; ssh-keygen refuses such files, and so do the
// readers. The check derives the public part from the private one and compares it with the
// stored one, which costs at most one scalar multiplication or one short exponentiation.
#pragma once

#include "common/ssh/components/SshKeyPair.h"
#include "common/util/BigInteger.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

// "The public key in the key file does not match its private key".
class KeyPairMismatchException : public IOException {
public:
    static constexpr const char* DEFAULT_MESSAGE = "The public key in the key file does not match its private key";
    KeyPairMismatchException() : IOException(std::string(DEFAULT_MESSAGE)) {}
    const char* typeName() const noexcept override { return "KeyPairMismatchException"; }
};

namespace keypair {

// Raises KeyPairMismatchException unless the pair's public key (or a certificate's certified key)
// is the public half of its private key: the Edwards-curve public key of the seed, the ECDSA point
// of the private value on the same curve, the DSA domain and y = g^x mod p, the RSA modulus and
// exponent (for a key with its factors also n = p q and e d = 1 mod p - 1 and mod q - 1). A pair
// with a key missing, or of a kind not named here, is left to its reader.
void requireMatching(const SshKeyPair& pair);

// The RSA numbers of a key file that holds the factors: n = p q and e d = 1 mod p - 1 and q - 1.
void requireRsaFactors(const BigInteger& n, const BigInteger& e, const BigInteger& d, const BigInteger& p,
                       const BigInteger& q);

}  // namespace keypair
}  // namespace quorlin::common
