/*
 * Ties a private key to its stored public key, raising KeyPairMismatchException on the first
 * condition that fails. requireMatching replaces a certificate by its certified key, then chooses
 * the check from the private key's class; a class without a branch passes through unchecked. RSA
 * keys that carry their factors end in requireRsaFactors, which also works on bare numbers without
 * key objects.
 */
#include "common/ssh/components/KeyPairCheck.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "common/publickey/OpenSshCertificate.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/SshRsaPublicKey.h"
#include "common/ssh/components/vask/EdDsaKeyVask.h"

namespace quorlin::common::keypair {

namespace {

void require(bool matching) {
    if (!matching) throw KeyPairMismatchException();
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers.
bool sameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void requireRsaFactors(const BigInteger& n, const BigInteger& e, const BigInteger& d, const BigInteger& p,
                       const BigInteger& q) {
    vask::checkRsaSize({n, e, d, p, q});
    const BigInteger one = BigInteger::one();
    // Both factors must exceed 1 before the next step, where p - 1 and q - 1 serve as moduli and
    // must not be zero.
    require(p > one && q > one && p.multiply(q) == n);
    const BigInteger ed = e.multiply(d);
    // With p = 11, q = 5, e = 3 and d = 27, n is 55 and ed is 81, which leaves 1 modulo both 10
    // and 4.
    require(ed.mod(p.subtract(one)) == one && ed.mod(q.subtract(one)) == one);
}

void requireMatching(const SshKeyPair& pair) {
    const auto& privateKey = pair.getPrivateKey();
    // Held as a shared pointer because a certificate is swapped for its certified key below, and
    // pub refers to that object until the end.
    std::shared_ptr<SshPublicKey> publicKey = pair.getPublicKey();
    if (!privateKey || !publicKey) return;
    if (auto* cert = dynamic_cast<const OpenSshCertificate*>(publicKey.get())) publicKey = cert->getCertifiedKey();
    if (!publicKey) return;
    const SshPublicKey& pub = *publicKey;

    if (auto* ed = dynamic_cast<const AbstractEdDsaPrivateKeyVask*>(privateKey.get())) {
        // The provider derives the public key from the seed.
        require(ed->getAlgorithm() == pub.getAlgorithm() && pub.getVaskPublicKey() &&
                sameBytes(vask::rawPublic(ed->sharedKey()), vask::rawPublic(vask::share(pub.getVaskPublicKey()))));
    } else if (auto* ec = dynamic_cast<const Ssh2EcdsaSha2NistPrivateKey*>(privateKey.get())) {
        auto* ecPub = dynamic_cast<const Ssh2EcdsaSha2NistPublicKey*>(&pub);
        // Curves are compared by address, so both keys must point at the same EcCurve object.
        require(ecPub && &ecPub->curve() == &ec->curve());
        const BigInteger d = vask::getBn(ec->sharedKey(), OSSL_PKEY_PARAM_PRIV_KEY);
        require(sameBytes(vask::ecPointOf(ec->curve().opensslGroup, d), ecPub->getPublicOctet()));
    } else if (auto* dsa = dynamic_cast<const Ssh2DsaPrivateKey*>(privateKey.get())) {
        auto* dsaPub = dynamic_cast<const Ssh2DsaPublicKey*>(&pub);
        require(dsaPub != nullptr);
        const BigInteger p = dsaPub->getP(), g = dsaPub->getG();
        const Ssh2DsaPublicKey& own = dsa->getPublicKey();
        require(own.getP() == p && own.getQ() == dsaPub->getQ() && own.getG() == g);
        // For p = 23, g = 4 and x = 3, y must be 64 mod 23 = 18.
        require(g.modPow(dsa->getX(), p) == dsaPub->getY());
    } else if (auto* crt = dynamic_cast<const Ssh2RsaPrivateCrtKey*>(privateKey.get())) {
        auto* rsaPub = dynamic_cast<const SshRsaPublicKey*>(&pub);
        require(rsaPub && crt->getModulus() == rsaPub->getModulus() &&
                crt->getPublicExponent() == rsaPub->getPublicExponent());
        requireRsaFactors(crt->getModulus(), crt->getPublicExponent(), crt->getPrivateExponent(), crt->getPrimeP(),
                          crt->getPrimeQ());
    } else if (auto* plain = dynamic_cast<const Ssh2RsaPrivateKey*>(privateKey.get())) {
        auto* rsaPub = dynamic_cast<const SshRsaPublicKey*>(&pub);
        require(rsaPub && plain->getModulus() == rsaPub->getModulus());
    }
}

}  // namespace quorlin::common::keypair
