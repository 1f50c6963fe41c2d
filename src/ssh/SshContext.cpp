/*
 * Gives an SSH endpoint its algorithm registries and checks most numeric settings before they are
 * stored. The constructor only ties the registries to the component manager; configureRegistries,
 * run later by the concrete context, fills them and limits all but the compressions to a security
 * level. Key exchanges can be taken later still, through a once-only step that reads the level
 * saved by configureRegistries. Policy objects are guarded by a mutex, while the plain settings
 * take no lock here.
 */
#include "ssh/SshContext.h"

#include <string>

#include "common/events/Event.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/vask/ProviderLists.h"
#include "common/ssh/compression/NoneCompression.h"
#include "common/util/ExecutorService.h"
#include "nio/SocketConnection.h"

namespace quorlin::ssh {

SshContext::SshContext(common::ComponentManager& manager)
    : componentManager_(manager),
      keyExchanges_(&manager),
      ciphersCS_(&manager),
      ciphersSC_(&manager),
      macsCS_(&manager),
      macsSC_(&manager),
      publicKeys_(&manager),
      compressionsCS_(&manager),
      compressionsSC_(&manager) {
    setSocketConnectionFactory(std::make_shared<nio::DefaultSocketConnectionFactory>());
}

SshContext::~SshContext() = default;

common::ComponentFactory<SshKeyExchange>& SshContext::supportedKeyExchanges() {
    // An error (nothing left at the level) leaves the flag unset: the next reader meets it too.
    std::call_once(keyExchangesTaken_, [this] {
        // Assign first, limit second: the assignment would overwrite a limit set before it.
        // Concurrent first callers wait in call_once until one of them has finished both steps, so
        // none sees an unlimited registry.
        keyExchanges_ = configureKeyExchanges();
        keyExchanges_.configureSecurityLevel(level_);
    });
    return keyExchanges_;
}

void SshContext::configureRegistries(common::SecurityLevel level) {
    // Saved before anything else because supportedKeyExchanges reads the member, not this
    // parameter. Taken earlier, the key exchanges would be limited to the WEAK default.
    level_ = level;
    // Ready key exchanges are taken now, so that a context left with none fails to be made.
    if (keyExchangesReady()) supportedKeyExchanges();
    ciphersSC_ = componentManager_.supportedSsh2CiphersSC();
    ciphersSC_.configureSecurityLevel(level);
    ciphersCS_ = componentManager_.supportedSsh2CiphersCS();
    ciphersCS_.configureSecurityLevel(level);
    macsSC_ = componentManager_.supportedHMacsSC();
    macsSC_.configureSecurityLevel(level);
    macsCS_ = componentManager_.supportedHMacsCS();
    macsCS_.configureSecurityLevel(level);
    publicKeys_ = componentManager_.supportedPublicKeys();
    publicKeys_.configureSecurityLevel(level);
    // "none" first, then the compressions of the provider list; not limited by level.
    for (auto* registry : {&compressionsCS_, &compressionsSC_}) {
        // These registries are added to, not replaced like those above, so a second call would add
        // the same factories again. The "none" entry also backs the default compression preference
        // of both directions.
        registry->add(std::make_shared<common::NoneCompression::NoneCompressionFactory>());
        for (auto make : common::ProviderLists::compressions()) registry->add(make());
    }
}

common::ExecutorService& SshContext::getExecutorService() { return common::ExecutorService::shared(); }

// With ssh-ed25519 preferred, the names ssh-rsa, ssh-ed25519, ssh-dss grow as "ssh-rsa",
// "ssh-ed25519,ssh-rsa", "ssh-ed25519,ssh-rsa,ssh-dss". The other names keep their order, a
// preferred name that is not given is not added, and no names give an empty string.
std::string SshContext::listPublicKeys(const std::vector<std::string>& names) const {
    std::string list;
    for (const auto& name : names) {
        if (name == preferredPublicKey_)
            list = list.empty() ? name : name + "," + list;
        else
            list = list.empty() ? name : list + "," + name;
    }
    return list;
}

void SshContext::setPreferredCompressionCS(const std::string& name) {
    // The check comes before the assignment, so a refused name leaves the earlier preference in
    // place. The name must already be registered at the time of the call.
    if (!compressionsCS_.contains(name)) throw common::IOException(name + " is not supported");
    preferredCompressionCS_ = name;
}

void SshContext::setPreferredCompressionSC(const std::string& name) {
    if (!compressionsSC_.contains(name)) throw common::IOException(name + " is not supported");
    preferredCompressionSC_ = name;
}

namespace {

// The value when it lies in [min, max]; IllegalArgumentException naming the setting otherwise.
template <typename T>
T inRange(const char* setting, T value, T min, T max, const char* unit) {
    // Both bounds are accepted. Callers assign the returned value, so a throw comes before their
    // field changes. For example, a compression level of 10 gives "CompressionLevel must be
    // between -1 and 9, not 10".
    if (value < min || value > max)
        throw common::IllegalArgumentException(std::string(setting) + " must be between " + std::to_string(min) + " and " +
                                               std::to_string(max) + unit + ", not " + std::to_string(value));
    return value;
}

// As an upper bound this can't be exceeded by a 32-bit argument, so the settings that use it
// refuse negative values only.
constexpr std::int32_t kInt32Max = 2147483647;

}  // namespace

void SshContext::setKeyExchangePacketLimit(std::int32_t packets) {
    if (packets < MIN_REKEY_PACKETS)
        throw common::IllegalArgumentException(
            std::string("The minimum number of packets allowed between key exchanges is 100"));
    maxPacketsBeforeRekey_ = packets;
}

void SshContext::setKeyExchangeTransferLimit(std::int64_t bytes) {
    // Both limits are themselves accepted. The count is 64 bits wide because the upper one, 2^36,
    // does not fit in 32.
    if (bytes < MIN_REKEY_BYTES)
        throw common::IllegalArgumentException(
            std::string("The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)"));
    if (bytes > MAX_REKEY_BYTES)
        throw common::IllegalArgumentException(
            std::string("The maximum number of bytes allowed between key exchanges is 64GiB (68719476736 bytes)"));
    maxBytesBeforeRekey_ = bytes;
}

void SshContext::setChannelLimit(std::int32_t v) {
    channelLimit_ = inRange("ChannelLimit", v, 1, MAX_CHANNEL_LIMIT, " channels");
}

void SshContext::setCompressionLevel(std::int32_t v) {
    compressionLevel_ = inRange("CompressionLevel", v, MIN_COMPRESSION_LEVEL, MAX_COMPRESSION_LEVEL, "");
}

void SshContext::setMaximumPacketLength(std::int32_t v) {
    maximumPacketLength_ = inRange("MaximumPacketLength", v, MIN_PACKET_LENGTH, MAX_PACKET_LENGTH, " bytes");
}

void SshContext::setIdleConnectionTimeoutSeconds(std::int32_t v) {
    idleConnectionTimeout_ = inRange("IdleConnectionTimeout", v, 0, kInt32Max, " seconds");
}

void SshContext::setIdleAuthenticationTimeoutSeconds(std::int32_t v) {
    idleAuthenticationTimeout_ = inRange("IdleAuthenticationTimeout", v, 0, kInt32Max, " seconds");
}

void SshContext::setKeepAliveInterval(std::int32_t v) {
    keepAliveInterval_ = inRange("KeepAliveInterval", v, 0, kInt32Max, " seconds");
}

void SshContext::setKeepAliveDataMaxLength(std::int32_t v) {
    keepAliveDataMaxLength_ = inRange("KeepAliveDataMaxLength", v, 0, MAX_KEEP_ALIVE_DATA, " bytes");
}

void SshContext::setMinDHGroupExchangeKeySize(std::int32_t v) {
    // Each of the three group sizes is checked on its own against the same range; keeping them in
    // order is left to the caller.
    minDHGroupExchangeKeySize_ = inRange("MinDHGroupExchangeKeySize", v, MIN_DH_GROUP_BITS, MAX_DH_GROUP_BITS, " bits");
}

void SshContext::setPreferredDHGroupExchangeKeySize(std::int32_t v) {
    preferredDHGroupExchangeKeySize_ =
        inRange("PreferredDHGroupExchangeKeySize", v, MIN_DH_GROUP_BITS, MAX_DH_GROUP_BITS, " bits");
}

void SshContext::setMaxDHGroupExchangeKeySize(std::int32_t v) {
    maxDHGroupExchangeKeySize_ = inRange("MaxDHGroupExchangeKeySize", v, MIN_DH_GROUP_BITS, MAX_DH_GROUP_BITS, " bits");
}

std::string SshContext::getSoftwareVersionComments() const {
    if (!normalizeSoftwareVersionComments_) return softwareVersionComments_;
    // Works on a copy, so switching normalisation off gives the original text back. "My-App 1.0"
    // becomes "My_App_1.0", since the SSH identification string allows neither spaces nor "-" in
    // the software version.
    std::string out = softwareVersionComments_;
    for (auto& c : out)
        if (c == ' ' || c == '-') c = '_';
    return out;
}

void SshContext::setPolicy(std::type_index type, std::shared_ptr<common::Policy> policy) {
    std::lock_guard<std::mutex> lock(policiesLock_);
    // The key must be the type of the object itself, because getPolicy casts the stored pointer to
    // the requested class without a check. Holders of the previous object keep it alive through
    // their own pointers. A null policy makes the next getPolicy create a default one.
    policies_[type] = std::move(policy);
}

}  // namespace quorlin::ssh
