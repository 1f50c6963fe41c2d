// Keys from their components and key-pair generation, for the key-file readers and generator.
#include "common/ssh/SshException.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/Ssh2RsaPublicKey.h"
#include "common/ssh/components/vask/SshEd25519PublicKeyVask.h"
#include "common/ssh/components/vask/SshEd448PublicKeyVask.h"
#include "common/ssh/components/vask/VaskComponentManager.h"

namespace quorlin::common {

namespace {

// Runs f and turns a provider failure into an SshException with INTERNAL_ERROR, keeping the
// message and attaching the original exception as the cause. Exceptions that are neither
// SshException nor Throwable, such as std::bad_alloc, pass through untouched.
template <typename F>
auto wrapped(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SshException&) {
        // Has to come before the Throwable handler, so that an SshException raised inside f keeps
        // its own reason code instead of being relabelled INTERNAL_ERROR.
        throw;
    } catch (const Throwable& e) {
        throw SshException(e.getMessage(), SshException::INTERNAL_ERROR, std::current_exception());
    }
}

}  // namespace

// The lambda names its return type so that the concrete pointer converts to the base pointer
// inside it; wrapped takes its own return type from the lambda.
std::shared_ptr<SshPublicKey> VaskComponentManager::createDsaPublicKey(const BigInteger& p, const BigInteger& q,
                                                                       const BigInteger& g, const BigInteger& y) {
    return wrapped([&]() -> std::shared_ptr<SshPublicKey> { return std::make_shared<Ssh2DsaPublicKey>(p, q, g, y); });
}

// Does not go through wrapped: an exception from the key's constructor reaches the caller with its
// own type. The order is x before y, private value first.
std::shared_ptr<SshPrivateKey> VaskComponentManager::createDsaPrivateKey(const BigInteger& p, const BigInteger& q,
                                                                         const BigInteger& g, const BigInteger& x,
                                                                         const BigInteger& y) {
    return std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
}

std::shared_ptr<SshPublicKey> VaskComponentManager::createRsaPublicKey(const BigInteger& modulus,
                                                                       const BigInteger& publicExponent) {
    return wrapped(
        [&]() -> std::shared_ptr<SshPublicKey> { return std::make_shared<Ssh2RsaPublicKey>(modulus, publicExponent); });
}

// Builds a key from n and d alone, for sources that carry no primes. With the primes at hand, use
// createRsaPrivateCrtKey.
std::shared_ptr<SshPrivateKey> VaskComponentManager::createRsaPrivateKey(const BigInteger& modulus,
                                                                         const BigInteger& privateExponent) {
    return wrapped([&]() -> std::shared_ptr<SshPrivateKey> {
        return std::make_shared<Ssh2RsaPrivateKey>(modulus, privateExponent);
    });
}

std::shared_ptr<SshPrivateKey> VaskComponentManager::createRsaPrivateCrtKey(
    const BigInteger& modulus, const BigInteger& publicExponent, const BigInteger& privateExponent,
    const BigInteger& primeP, const BigInteger& primeQ, const BigInteger& primeExponentP,
    const BigInteger& primeExponentQ, const BigInteger& crtCoefficient) {
    return wrapped([&]() -> std::shared_ptr<SshPrivateKey> {
        return std::make_shared<Ssh2RsaPrivateCrtKey>(modulus, publicExponent, privateExponent, primeP, primeQ,
                                                      primeExponentP, primeExponentQ, crtCoefficient);
    });
}

// Generation failures surface as INTERNAL_ERROR through wrapped, while a generated key that the
// CRT class refuses is reported as JCE_ERROR.
SshKeyPair VaskComponentManager::generateRsaKeyPair(int bits) {
    VaskKey key = wrapped([&] { return vask::generate("RSA", bits); });
    std::shared_ptr<SshPrivateKey> priv;
    try {
        priv = std::make_shared<Ssh2RsaPrivateCrtKey>(key);
    } catch (const Throwable&) {
        throw SshException("RSA key generation requires RSAPrivateCrtKey as private key type.",
                           SshException::JCE_ERROR);
    }
    // Encoding to SubjectPublicKeyInfo and decoding again yields a separate key object with only n
    // and e, so the public key does not hold on to the private numbers.
    VaskKey pub = vask::fromSubjectPublicKeyInfo(vask::toSubjectPublicKeyInfo(key));
    return SshKeyPair(priv, std::make_shared<Ssh2RsaPublicKey>(pub));
}

// Only the three NIST sizes map to a curve; note 521, not 512, so generateEcdsaKeyPair(512) throws
// UNSUPPORTED_ALGORITHM before anything is generated.
SshKeyPair VaskComponentManager::generateEcdsaKeyPair(int bits) {
    const char* curve = bits == 256 ? "secp256r1" : bits == 384 ? "secp384r1" : bits == 521 ? "secp521r1" : nullptr;
    if (!curve)
        throw SshException("Unsupported size " + std::to_string(bits) + " for ECDSA key (256,384,521 supported)",
                           SshException::UNSUPPORTED_ALGORITHM);
    const EcCurve* c = ECUtils::curveForKeyName(curve);
    return wrapped([&] {
        // The SSH key classes take the secp name, but generation needs the provider's group name
        // from the curve entry. The 0 is the bit count, which generate reads for RSA only.
        VaskKey key = vask::generate("EC", 0, c->opensslGroup);
        VaskKey pub = vask::fromSubjectPublicKeyInfo(vask::toSubjectPublicKeyInfo(key));
        return SshKeyPair(std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(key, curve),
                          std::make_shared<Ssh2EcdsaSha2NistPublicKey>(pub, curve));
    });
}

// The public half is rebuilt from its raw bytes, giving the public key object an EVP_PKEY without
// the seed.
SshKeyPair VaskComponentManager::generateEd25519KeyPair() {
    return wrapped([&] {
        VaskKey key = vask::generate("ED25519");
        VaskKey pub = vask::edPublic("ED25519", vask::rawPublic(key));
        return SshKeyPair(std::make_shared<SshEd25519PrivateKeyVask>(key),
                          std::make_shared<SshEd25519PublicKeyVask>(pub));
    });
}

// Same steps as generateEd25519KeyPair; the type name given to generate and edPublic must match,
// because the raw key lengths of the two curves differ.
SshKeyPair VaskComponentManager::generateEd448KeyPair() {
    return wrapped([&] {
        VaskKey key = vask::generate("ED448");
        VaskKey pub = vask::edPublic("ED448", vask::rawPublic(key));
        return SshKeyPair(std::make_shared<SshEd448PrivateKeyVask>(key), std::make_shared<SshEd448PublicKeyVask>(pub));
    });
}

}  // namespace quorlin::common
