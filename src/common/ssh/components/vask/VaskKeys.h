// The cryptography provider's key objects (OpenSSL EVP_PKEY) and the few operations the key
// classes need of them: import from components, export of components, and signatures.
// Freeing an EVP_PKEY wipes its private material.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/util/BigInteger.h"
#include "common/util/OpenSsl.h"

namespace quorlin::common {

// Provider keys are immutable once built and may be shared between key objects.
using VaskKey = std::shared_ptr<EVP_PKEY>;

namespace vask {

// Wraps a key the caller owns.
VaskKey adopt(EVP_PKEY* key);
// Shares a key borrowed from a key object (getVaskPublicKey), taking a reference of its own.
VaskKey share(EVP_PKEY* key);

// The provider's algorithm name of a key ("RSA", "DSA", "EC", "ED25519", "ED448").
bool isType(const VaskKey& key, const char* name);
bool hasPrivate(const VaskKey& key);

// The largest keys taken from outside, the limits OpenSSL's own RSA and DSA operations keep: an
// RSA modulus of 16384 bits and a DSA prime p of 10000 bits. Every number of such a key is held to
// the limit, before any arithmetic on it, so that a crafted key file or blob cannot make reading
// it cost minutes. InvalidKeySpecException "RSA key of N bits exceeds the limit of 16384 bits"
// (or DSA, 10000).
inline constexpr int kMaxRsaBits = 16384;
inline constexpr int kMaxDsaBits = 10000;
void checkRsaSize(std::initializer_list<std::reference_wrapper<const BigInteger>> numbers);
void checkDsaSize(std::initializer_list<std::reference_wrapper<const BigInteger>> numbers);

// Key import. Invalid numbers (and keys beyond the limits above) raise InvalidKeySpecException.
VaskKey rsaPublic(const BigInteger& modulus, const BigInteger& publicExponent);
// A key of modulus and private exponent only (held for identity; sign it with rsaSignPlain).
VaskKey rsaPrivate(const BigInteger& modulus, const BigInteger& privateExponent);
// PKCS #1 v1.5 signature with a bare private exponent. digest is "SHA1", "SHA256" or "SHA512".
std::vector<std::uint8_t> rsaSignPlain(const BigInteger& modulus, const BigInteger& privateExponent,
                                       const char* digest, std::span<const std::uint8_t> data);
VaskKey rsaPrivateCrt(const BigInteger& modulus, const BigInteger& publicExponent, const BigInteger& privateExponent,
                      const BigInteger& primeP, const BigInteger& primeQ, const BigInteger& primeExponentP,
                      const BigInteger& primeExponentQ, const BigInteger& crtCoefficient);
VaskKey dsaPublic(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& y);
VaskKey dsaPrivate(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& x,
                   const BigInteger& y);
// curve is the provider's group name ("prime256v1", "secp384r1", "secp521r1"); the point is SEC1
// uncompressed. The point is checked to lie on the curve.
VaskKey ecPublic(const std::string& curve, std::span<const std::uint8_t> point);
// The public point is optional; it is computed from the private value when absent.
VaskKey ecPrivate(const std::string& curve, const BigInteger& privateValue,
                  std::optional<std::span<const std::uint8_t>> point);
// The SEC1 uncompressed public point of a private value: privateValue times the generator.
std::vector<std::uint8_t> ecPointOf(const std::string& curve, const BigInteger& privateValue);
// "ED25519" or "ED448" from raw RFC 8032 bytes.
VaskKey edPublic(const char* type, std::span<const std::uint8_t> raw);
VaskKey edPrivate(const char* type, std::span<const std::uint8_t> seed);
// X.509 SubjectPublicKeyInfo and PKCS#8 decodings.
VaskKey fromSubjectPublicKeyInfo(std::span<const std::uint8_t> der);
VaskKey fromPkcs8(std::span<const std::uint8_t> der);
std::vector<std::uint8_t> toSubjectPublicKeyInfo(const VaskKey& key);
// Unencrypted PKCS#8 PrivateKeyInfo; the caller wipes it.
std::vector<std::uint8_t> toPkcs8(const VaskKey& key);

// Key generation. curve for "EC"; bits for "RSA".
VaskKey generate(const char* type, int bits = 0, const std::string& curve = {});

// Components.
BigInteger getBn(const VaskKey& key, const char* param);
int bits(const VaskKey& key);
// The EC group name and its field size in bits.
std::string ecCurveName(const VaskKey& key);
int ecFieldBits(const std::string& curve);
// The SEC1 uncompressed public point of an EC key.
std::vector<std::uint8_t> ecPublicPoint(const VaskKey& key);
std::vector<std::uint8_t> rawPublic(const VaskKey& key);
// The caller wipes it.
std::vector<std::uint8_t> rawPrivate(const VaskKey& key);

bool equal(const VaskKey& a, const VaskKey& b);
std::size_t hash(const VaskKey& key);

// Signatures. digest is an OpenSSL digest name ("SHA1", "SHA256", ...) or null for EdDSA.
// Provider failures raise SignatureException (or InvalidKeyException for a key it rejects).
std::vector<std::uint8_t> sign(const VaskKey& key, const char* digest, std::span<const std::uint8_t> data);
// False for a signature that does not match; errors only for unusable keys or digests.
bool verify(const VaskKey& key, const char* digest, std::span<const std::uint8_t> sig,
            std::span<const std::uint8_t> data);

// The name of the provider that serves an algorithm's key management ("default"); raises
// NoSuchAlgorithmException when no provider offers it.
std::string providerOfKeyType(const char* type);
// Same for a signature algorithm and a digest.
std::string providerOfSignature(const char* type);
std::string providerOfDigest(const char* name);
// The self-test of a public key algorithm: the provider of the key type, once the signature
// algorithm and the digest (either may be null) are found served too. What is missing raises
// IllegalStateException with the error's message.
std::string testKeyAlgorithm(const char* keyType, const char* signature = nullptr, const char* digest = nullptr);

// The text of the newest OpenSSL error (and clears the queue).
std::string lastError();

}  // namespace vask
}  // namespace quorlin::common
