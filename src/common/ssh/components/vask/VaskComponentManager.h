// The concrete component manager: fills each registry from its provider list, registering the
// algorithms that are enabled and pass a self-test against the cryptography provider.
#pragma once

#include <memory>

#include "common/ssh/components/ComponentManager.h"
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

protected:
    void initializeSsh2CipherFactory(ComponentFactory<SshCipher>& registry) override;
    void initializeHmacFactory(ComponentFactory<SshHmac>& registry) override;
    void initializePublicKeyFactory(ComponentFactory<SshPublicKey>& registry) override;
    void initializeDigestFactory(ComponentFactory<Digest>& registry) override;
};

}  // namespace quorlin::common
