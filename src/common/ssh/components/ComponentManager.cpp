/*
 * Builds the process-wide algorithm registries on first use and decides whether an algorithm may
 * be enabled. getInstance creates the manager under a lock and runs init, which resets each
 * registry and has the concrete manager's overrides fill it. The registries call back through the
 * two detail functions, for the order among equal priorities and for names barred from name-lists.
 * init is separate from the constructor because the filling functions are pure virtual here and
 * need the derived object complete.
 */
#include "common/ssh/components/ComponentManager.h"

#include <mutex>
#include <unordered_map>

#include "common/logger/Log.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/SystemProperties.h"

namespace quorlin::common {

namespace detail {

int componentTieRank(const std::string& name) {
    // Effective preference orders of the default registries; equal priorities keep this order.
    static const std::unordered_map<std::string, int> ranks = [] {
        static const char* const names[] = {
            // ciphers
            "aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes256-ctr",
            "aes192-ctr", "aes128-ctr", "aes256-cbc", "aes192-cbc", "arcfour256",
            // MACs (with "none", which ranks before "3des-ctr" among the ciphers too)
            "hmac-sha2-512-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-512-96", "hmac-sha2-256-etm@openssh.com",
            "user@example.com", "hmac-sha2-256", "hmac-sha2-256-96", "umac-128-etm@openssh.com",
            "umac-96-etm@openssh.com", "umac-64-etm@openssh.com", "umac-32-etm@openssh.com", "umac-128@openssh.com",
            "umac-96@openssh.com", "umac-64@openssh.com", "umac-32@openssh.com", "umac-128", "umac-96", "umac-64",
            "umac-32", "hmac-sha1-etm@openssh.com", "hmac-sha1-96", "hmac-sha1", "hmac-ripemd160-etm@openssh.com",
            "hmac-ripemd160", "hmac-md5-etm@openssh.com", "hmac-md5", "none", "hmac-md5-96",
            // the rest of the ciphers
            "3des-ctr", "aes128-cbc", "arcfour", "arcfour128", "blowfish-cbc", "3des-cbc",
            // public keys
            "ssh-ed25519", "ssh-ed448", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
            "rsa-sha2-512", "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
            "ecdsa-sha2-nistp384-cert-v01@openssh.com", "rsa-sha2-256", "rsa-sha2-512-cert-v01@openssh.com",
            "rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa", "ssh-dss",
            "ssh-ed25519-cert-v01@openssh.com",
        };
        std::unordered_map<std::string, int> m;
        int i = 0;
        // The position in the list is the rank. All kinds share one numbering, but only the
        // relative order of names within the same registry matters.
        for (const char* n : names) m.emplace(n, i++);
        return m;
    }();
    auto it = ranks.find(name);
    return it == ranks.end() ? static_cast<int>(ranks.size()) : it->second;
}

// A registry built without a manager bars no name.
bool managerIsDisabled(const ComponentManager* manager, const std::string& name) {
    return manager != nullptr && manager->isDisabled(name);
}

}  // namespace detail

namespace {
// Recursive because lookups during init call getInstance again on the thread that already holds
// the lock; a plain mutex would deadlock there.
std::recursive_mutex& creationLock() {
    static std::recursive_mutex m;
    return m;
}
// Guarded by creationLock. It is already set while init runs, so a nested call can get a manager
// whose registries are only partly filled.
ComponentManager* instance = nullptr;
}  // namespace

ComponentManager::ComponentManager()
    : excluded_{"ssh-dss"},
      ciphersSC_(this),
      ciphersCS_(this),
      hmacsCS_(this),
      hmacsSC_(this),
      publicKeys_(this),
      digests_(this) {}

ComponentManager& ComponentManager::getInstance() {
    std::scoped_lock lock(creationLock());
    if (instance != nullptr) return *instance;
    try {
        auto* created = new VaskComponentManager();
        // Stored before init so that lookups made during initialisation on this thread find it.
        instance = created;
        try {
            created->init();
        } catch (...) {
            // Cleared before the delete so that no pointer to the destroyed manager remains; the
            // next getInstance call then tries again from the start.
            instance = nullptr;
            delete created;
            throw;
        }
    } catch (...) {
        throw RuntimeException("Unable to locate a cryptographic provider", std::current_exception());
    }
    return *instance;
}

void ComponentManager::init() {
    Log::info("Initializing SSH2 server->client ciphers");
    // Assigning a fresh registry drops earlier entries and ties it to this manager, whose
    // isDisabled is consulted when name-lists are rendered.
    ciphersSC_ = ComponentFactory<SshCipher>(this);
    initializeSsh2CipherFactory(ciphersSC_);
    Log::info("Initializing SSH2 client->server ciphers");
    ciphersCS_ = ComponentFactory<SshCipher>(this);
    initializeSsh2CipherFactory(ciphersCS_);
    Log::info("Initializing SSH2 server->client HMACs");
    hmacsSC_ = ComponentFactory<SshHmac>(this);
    initializeHmacFactory(hmacsSC_);
    Log::info("Initializing SSH2 client->server HMACs");
    hmacsCS_ = ComponentFactory<SshHmac>(this);
    initializeHmacFactory(hmacsCS_);
    Log::info("Initializing public keys");
    publicKeys_ = ComponentFactory<SshPublicKey>(this);
    initializePublicKeyFactory(publicKeys_);
    Log::info("Initializing digests");
    digests_ = ComponentFactory<Digest>(this);
    initializeDigestFactory(digests_);
    // Drawing one number now makes an error from the random source fail initialisation instead of
    // surfacing later.
    Log::info("Initializing Secure Random Number Generator");
    (void)getRND()->nextInt();
}

std::optional<bool> ComponentManager::isDefaultEnabled(ComponentKind, const std::string&) {
    // No programmatic switches exist in this library; the table is always empty.
    return std::nullopt;
}

bool ComponentManager::isEnabled(bool enabledByDefault, ComponentKind kind, const std::string& name) {
    // The property's presence alone decides, whatever its value, and it overrides both the switch
    // and the default.
    if (SystemProperties::contains("disable." + name)) {
        Log::debug("   {} WILL NOT be supported because it has been explicitly disabled by a system property", name);
        return false;
    }
    // An empty result means the switch has no say, which differs from false: the decision then
    // falls to the factory's default.
    if (auto sw = isDefaultEnabled(kind, name)) {
        if (*sw) return true;
        Log::debug("   {} WILL NOT be supported because it has been disabled programatically.", name);
        return false;
    }
    if (enabledByDefault) return true;
    Log::debug("   {} WILL NOT be supported because it has been disabled by default by the vendor. It may be "
               "re-enabled programatically.",
               name);
    return false;
}

}  // namespace quorlin::common
