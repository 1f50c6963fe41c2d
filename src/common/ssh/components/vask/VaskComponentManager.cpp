/*
 * Decides which algorithms the program offers by trying each factory from the provider lists
 * before registering it. Each initialize method passes its list and a matching test to fill, which
 * creates the factories in list order and adds those that pass. The tests check that the algorithm
 * is enabled, create an instance and, except for digests, exercise it. An exception inside a
 * test's try block counts as unsupported, so one failing algorithm does not stop the rest.
 */
#include "common/ssh/components/vask/VaskComponentManager.h"

#include <vector>

#include "common/logger/Log.h"
#include "common/ssh/components/vask/AbstractDigest.h"
#include "common/ssh/components/vask/AbstractHmac.h"
#include "common/ssh/components/vask/AbstractVaskCipher.h"
#include "common/ssh/components/vask/ProviderLists.h"
#include "common/ssh/components/vask/VaskProvider.h"

namespace quorlin::common {

namespace {
// Falls back to the text "null" when the exception carries no message, so the log line can still
// be written.
std::string failureText(const std::exception_ptr& e) { return errorMessage(e).value_or("null"); }

template <typename T, typename Test>
void fill(ComponentFactory<T>& registry, const std::vector<FactoryMaker<T>>& makers, Test test) {
    for (auto make : makers) {
        auto factory = make();
        // The test has to come before the move, which gives the factory away to the registry.
        if (test(*factory)) registry.add(std::move(factory));
    }
}
}  // namespace

SecureRND::SecureRND() : source_(VaskProvider::getSecureRandom()) {}

VaskComponentManager::VaskComponentManager() { Log::info("Leaving provider configuration as running a native build."); }

VaskComponentManager& VaskComponentManager::getDefaultInstance() {
    // The cast is unchecked: the instance returned by ComponentManager must really be a
    // VaskComponentManager.
    return static_cast<VaskComponentManager&>(ComponentManager::getInstance());
}

SshSecureRandomGenerator& VaskComponentManager::getSecureRandom() { return VaskProvider::getSecureRandom(); }

bool VaskComponentManager::testVaskCipher(ComponentInstanceFactory<SshCipher>& factory) {
    // Copies the name because the returned vector is a temporary. The list must not be empty, and
    // this first name stands for the factory in the enabled check and the log.
    const std::string name = factory.getKeys().front();
    try {
        // A disabled algorithm is left out without a log line, unlike one that fails its trial.
        if (!isEnabled(factory, ComponentKind::SshCipher, name)) return false;
        auto cipher = factory.create();
        std::vector<std::uint8_t> material(1024);
        VaskProvider::getSecureRandom().nextBytes(material);
        // One random buffer serves as both arguments, since the trial only has to show that init
        // does not throw.
        cipher->init(SshCipher::ENCRYPT_MODE, material, material);
        // A cipher of another base type still passes; just the provider line is skipped.
        if (auto* vask = dynamic_cast<AbstractVaskCipher*>(cipher.get()); vask && Log::isInfoEnabled())
            Log::info("   {} will be supported using Vask Provider {}", name, vask->getProvider());
        return true;
    } catch (...) {
        if (Log::isInfoEnabled()) Log::info("   {} WILL NOT be supported: {}", name, failureText(std::current_exception()));
        return false;
    }
}

bool VaskComponentManager::testHMac(ComponentInstanceFactory<SshHmac>& factory) {
    const std::string name = factory.getKeys().front();
    try {
        if (!isEnabled(factory, ComponentKind::SshHmac, name)) return false;
        auto mac = factory.create();
        std::vector<std::uint8_t> zeros(1024);
        // Zeros suffice as key material because no MAC value is checked.
        mac->init(zeros);
        if (Log::isInfoEnabled()) {
            if (auto* h = dynamic_cast<AbstractHmac*>(mac.get()))
                Log::info("   {} will be supported using Vask Provider {}", name, h->getProvider());
            else
                Log::info("   {} will be supported", name);
        }
        return true;
    } catch (...) {
        if (Log::isInfoEnabled()) Log::info("   {} WILL NOT be supported: {}", name, failureText(std::current_exception()));
        return false;
    }
}

bool VaskComponentManager::testPublicKey(ComponentInstanceFactory<SshPublicKey>& factory) {
    const std::string name = factory.getKeys().front();
    try {
        if (!isEnabled(factory, ComponentKind::SshPublicKey, name)) return false;
        auto key = factory.create();
        // The key type runs its own check here and names the provider for the log.
        auto provider = key->test();
        if (Log::isInfoEnabled()) Log::info("   {} will be supported using Vask Provider {}", name, provider);
        return true;
    } catch (...) {
        // A failing key type is dropped without a log line, so its absence shows only in the
        // registry.
        return false;
    }
}

bool VaskComponentManager::testDigest(ComponentInstanceFactory<Digest>& factory) {
    const std::string name = factory.getKeys().front();
    try {
        if (!isEnabled(factory, ComponentKind::Digest, name)) return false;
        // Creation alone is the trial for a digest; no data is hashed.
        auto digest = factory.create();
        if (Log::isInfoEnabled()) {
            auto* d = dynamic_cast<AbstractDigest*>(digest.get());
            Log::info("   {} will be supported using Vask Provider {}", name, d ? d->getProvider() : std::string("default"));
        }
        return true;
    } catch (...) {
        if (Log::isInfoEnabled()) Log::info("   {} WILL NOT be supported: {}", name, failureText(std::current_exception()));
        return false;
    }
}

void VaskComponentManager::initializeSsh2CipherFactory(ComponentFactory<SshCipher>& registry) {
    fill(registry, ProviderLists::ciphers(), [](auto& f) { return testVaskCipher(f); });
}

void VaskComponentManager::initializeHmacFactory(ComponentFactory<SshHmac>& registry) {
    fill(registry, ProviderLists::hmacs(), [](auto& f) { return testHMac(f); });
}

void VaskComponentManager::initializePublicKeyFactory(ComponentFactory<SshPublicKey>& registry) {
    fill(registry, ProviderLists::publicKeys(), [](auto& f) { return testPublicKey(f); });
}

void VaskComponentManager::initializeDigestFactory(ComponentFactory<Digest>& registry) {
    fill(registry, ProviderLists::digests(), [](auto& f) { return testDigest(f); });
}

}  // namespace quorlin::common
