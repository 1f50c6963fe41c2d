// The process-wide holder of the algorithm registries: ciphers and MACs per direction, public
// keys and digests. Created on first use, it fills its registries once (each algorithm switched
// and self-tested) and then hands out copies of them.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/SshSecureRandomGenerator.h"

namespace quorlin::common {

class ComponentManager {
public:
    virtual ~ComponentManager() = default;
    ComponentManager(const ComponentManager&) = delete;
    ComponentManager& operator=(const ComponentManager&) = delete;

    // The process-wide manager (a VaskComponentManager), created and initialised on first call.
    // Raises RuntimeException "Unable to locate a cryptographic provider" when that fails.
    static ComponentManager& getInstance();
    static ComponentManager& getDefaultInstance() { return getInstance(); }

    // Fills the six registries through the concrete manager, logging each step.
    void init();

    // Each a new, independent copy of the registry.
    ComponentFactory<SshCipher> supportedSsh2CiphersSC() const { return ciphersSC_.clone(); }
    ComponentFactory<SshCipher> supportedSsh2CiphersCS() const { return ciphersCS_.clone(); }
    ComponentFactory<SshHmac> supportedHMacsSC() const { return hmacsSC_.clone(); }
    ComponentFactory<SshHmac> supportedHMacsCS() const { return hmacsCS_.clone(); }
    ComponentFactory<SshPublicKey> supportedPublicKeys() const { return publicKeys_.clone(); }
    ComponentFactory<Digest> supportedDigests() const { return digests_.clone(); }

    // A new digest from the digest registry (ComponentFactory::getInstance errors).
    std::unique_ptr<Digest> getDigest(const std::string& name) const { return digests_.getInstance(name); }

    // True for names never written into SSH name-lists ("ssh-dss").
    bool isDisabled(const std::string& name) const { return excluded_.count(name) != 0; }

    // Whether an algorithm may be registered: the "disable." + name system property, then the
    // programmatic switch, then the factory's default.
    template <typename T>
    static bool isEnabled(const ComponentInstanceFactory<T>& factory, ComponentKind kind, const std::string& name) {
        return isEnabled(factory.isEnabledByDefault(), kind, name);
    }
    static bool isEnabled(bool enabledByDefault, ComponentKind kind, const std::string& name);
    // The programmatic switch for the name under the kind (nothing in the system sets one).
    static std::optional<bool> isDefaultEnabled(ComponentKind kind, const std::string& name);

    // The random source of the key-exchange cookie.
    virtual std::unique_ptr<SshSecureRandomGenerator> getRND() = 0;

protected:
    ComponentManager();

    virtual void initializeSsh2CipherFactory(ComponentFactory<SshCipher>& registry) = 0;
    virtual void initializeHmacFactory(ComponentFactory<SshHmac>& registry) = 0;
    virtual void initializePublicKeyFactory(ComponentFactory<SshPublicKey>& registry) = 0;
    virtual void initializeDigestFactory(ComponentFactory<Digest>& registry) = 0;

private:
    std::set<std::string> excluded_;
    ComponentFactory<SshCipher> ciphersSC_;
    ComponentFactory<SshCipher> ciphersCS_;
    ComponentFactory<SshHmac> hmacsCS_;
    ComponentFactory<SshHmac> hmacsSC_;
    ComponentFactory<SshPublicKey> publicKeys_;
    ComponentFactory<Digest> digests_;
};

}  // namespace quorlin::common
