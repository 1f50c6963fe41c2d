// The concrete component manager: fills each registry from its provider list, registering the
// algorithms that are enabled and pass a self-test against the cryptography provider.
#pragma once

#include <memory>

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/util/BigInteger.h"
#include "common/ssh/components/SshSecureRandomGenerator.h"

namespace quorlin::common {

// The KEXINIT cookie's random source: a view of the shared secure random source.
class SecureRND : public SshSecureRandomGenerator {
public:
    SecureRND();
    void nextBytes(std::span<std::uint8_t> bytes) override { source_.nextBytes(bytes); }
    std::int32_t nextInt() override { return source_.nextInt(); }

private:
    SshSecureRandomGenerator& source_;
};

class VaskComponentManager : public ComponentManager {
public:
    // Logs "Leaving provider configuration as running a native build."; configures no provider.
    // Public so that tests can build a fresh manager; the library uses getDefaultInstance().
    VaskComponentManager();

    static VaskComponentManager& getDefaultInstance();
    static SshSecureRandomGenerator& getSecureRandom();

    std::unique_ptr<SshSecureRandomGenerator> getRND() override { return std::make_unique<SecureRND>(); }

    // Self-tests; true when the algorithm is to be registered.
    static bool testVaskCipher(ComponentInstanceFactory<SshCipher>& factory);
    static bool testHMac(ComponentInstanceFactory<SshHmac>& factory);
    static bool testPublicKey(ComponentInstanceFactory<SshPublicKey>& factory);
    static bool testDigest(ComponentInstanceFactory<Digest>& factory);

    // Keys from components and key-pair generation (VaskKeyConstruction.cpp).
    static std::shared_ptr<SshPublicKey> createDsaPublicKey(const BigInteger& p, const BigInteger& q,
                                                            const BigInteger& g, const BigInteger& y);
    static std::shared_ptr<SshPrivateKey> createDsaPrivateKey(const BigInteger& p, const BigInteger& q,
                                                              const BigInteger& g, const BigInteger& x,
                                                              const BigInteger& y);
    static std::shared_ptr<SshPublicKey> createRsaPublicKey(const BigInteger& modulus,
                                                            const BigInteger& publicExponent);
    static std::shared_ptr<SshPrivateKey> createRsaPrivateKey(const BigInteger& modulus,
                                                              const BigInteger& privateExponent);
    static std::shared_ptr<SshPrivateKey> createRsaPrivateCrtKey(
        const BigInteger& modulus, const BigInteger& publicExponent, const BigInteger& privateExponent,
        const BigInteger& primeP, const BigInteger& primeQ, const BigInteger& primeExponentP,
        const BigInteger& primeExponentQ, const BigInteger& crtCoefficient);
    static SshKeyPair generateRsaKeyPair(int bits);
    static SshKeyPair generateEcdsaKeyPair(int bits);
    static SshKeyPair generateEd25519KeyPair();
    static SshKeyPair generateEd448KeyPair();

protected:
    void initializeSsh2CipherFactory(ComponentFactory<SshCipher>& registry) override;
    void initializeHmacFactory(ComponentFactory<SshHmac>& registry) override;
    void initializePublicKeyFactory(ComponentFactory<SshPublicKey>& registry) override;
    void initializeDigestFactory(ComponentFactory<Digest>& registry) override;
};

}  // namespace quorlin::common
