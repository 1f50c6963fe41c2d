/*
 * Signs with RSA private keys held in two ways. The plain form keeps the modulus and private
 * exponent as numbers and signs from them directly; the CRT form keeps only a provider key, signs
 * through it and reads its numbers back on request. Both take the digest from
 * Ssh2RsaPublicKey::digestFor, so signing and verifying agree on what an algorithm name means.
 */
#include "common/ssh/components/Ssh2RsaPrivateKey.h"

#include <openssl/core_names.h>

#include "common/ssh/components/Ssh2RsaPublicKey.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

namespace {

// Supplies the text "null" when an exception has no message, so the callers can always
// concatenate.
std::string messageOr(const Throwable& e) { return e.getMessage().value_or("null"); }

}  // namespace

// The two numbers are used twice: to build the provider key for the base class, and as members
// that sign, equals and hashCode read.
Ssh2RsaPrivateKey::Ssh2RsaPrivateKey(const BigInteger& modulus, const BigInteger& privateExponent)
    : Ssh2BaseRsaPrivateKey(vask::rsaPrivate(modulus, privateExponent)),
      modulus_(modulus),
      privateExponent_(privateExponent) {}

// Works from the stored numbers, not from the base class's provider key. Exceptions other than the
// two types caught here leave the method unchanged, unlike in the CRT version, which converts
// every Throwable.
std::vector<std::uint8_t> Ssh2RsaPrivateKey::sign(std::span<const std::uint8_t> data,
                                                  const std::string& signingAlgorithm) {
    try {
        return vask::rsaSignPlain(modulus_, privateExponent_, Ssh2RsaPublicKey::digestFor(signingAlgorithm), data);
    } catch (const NoSuchAlgorithmException& e) {
        throw IOException("Failed to sign data! " + messageOr(e));
    } catch (const GeneralSecurityException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    }
}

bool Ssh2RsaPrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) return true;
    auto* o = dynamic_cast<const Ssh2RsaPrivateKey*>(&other);
    return o && typeid(*o) == typeid(*this) && o->modulus_ == modulus_ && o->privateExponent_ == privateExponent_;
}

// Hashing the modulus alone is enough, since equal keys have equal moduli; keys differing only in
// the exponent merely collide.
std::size_t Ssh2RsaPrivateKey::hashCode() const { return modulus_.hash(); }

Ssh2RsaPrivateCrtKey::Ssh2RsaPrivateCrtKey(const BigInteger& modulus, const BigInteger& publicExponent,
                                           const BigInteger& privateExponent, const BigInteger& primeP,
                                           const BigInteger& primeQ, const BigInteger& primeExponentP,
                                           const BigInteger& primeExponentQ, const BigInteger& crtCoefficient)
    : key_(vask::rsaPrivateCrt(modulus, publicExponent, privateExponent, primeP, primeQ, primeExponentP,
                               primeExponentQ, crtCoefficient)) {}

Ssh2RsaPrivateCrtKey::Ssh2RsaPrivateCrtKey(VaskKey key) : key_(std::move(key)) {
    if (!vask::isType(key_, "RSA")) throw InvalidKeyException("Not an RSA private key");
    // Both values are discarded: the reads act as a presence check on the CRT parts, sampling the
    // first prime and the coefficient.
    vask::getBn(key_, OSSL_PKEY_PARAM_RSA_FACTOR1);
    vask::getBn(key_, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
}

std::vector<std::uint8_t> Ssh2RsaPrivateCrtKey::sign(std::span<const std::uint8_t> data,
                                                     const std::string& signingAlgorithm) {
    try {
        return vask::sign(key_, Ssh2RsaPublicKey::digestFor(signingAlgorithm), data);
    } catch (const Throwable& e) {
        throw IOException("Failed to sign data! " + messageOr(e));
    }
}

// Compares provider keys rather than numbers. A plain Ssh2RsaPrivateKey fails the cast, so it is
// unequal even with the same modulus and exponent.
bool Ssh2RsaPrivateCrtKey::equals(const SshPrivateKey& other) const {
    if (this == &other) return true;
    auto* o = dynamic_cast<const Ssh2RsaPrivateCrtKey*>(&other);
    return o && typeid(*o) == typeid(*this) && vask::equal(key_, o->key_);
}

std::size_t Ssh2RsaPrivateCrtKey::hashCode() const { return vask::hash(key_); }

// This and the getters below fetch from the provider key on each call and return a fresh value;
// nothing is cached.
BigInteger Ssh2RsaPrivateCrtKey::getModulus() const { return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_N); }
BigInteger Ssh2RsaPrivateCrtKey::getPublicExponent() const { return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_E); }
BigInteger Ssh2RsaPrivateCrtKey::getPrivateExponent() const { return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_D); }
BigInteger Ssh2RsaPrivateCrtKey::getPrimeP() const { return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_FACTOR1); }
BigInteger Ssh2RsaPrivateCrtKey::getPrimeQ() const { return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_FACTOR2); }
// The private exponent reduced modulo p-1. With p=11, q=3 and d=7 this is 7 mod 10 = 7, and the
// counterpart for q is 7 mod 2 = 1.
BigInteger Ssh2RsaPrivateCrtKey::getPrimeExponentP() const {
    return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_EXPONENT1);
}
BigInteger Ssh2RsaPrivateCrtKey::getPrimeExponentQ() const {
    return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_EXPONENT2);
}
// The inverse of q modulo p: for p=11 and q=3 it is 4, since 3*4 = 12 leaves 1. Swapping the
// primes would therefore need a different coefficient.
BigInteger Ssh2RsaPrivateCrtKey::getCrtCoefficient() const {
    return vask::getBn(key_, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
}

}  // namespace quorlin::common
