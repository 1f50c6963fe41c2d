#include "ssh/SshContext.h"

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

void SshContext::configureRegistries(common::SecurityLevel level) {
    keyExchanges_ = configureKeyExchanges();
    keyExchanges_.configureSecurityLevel(level);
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
        registry->add(std::make_shared<common::NoneCompression::NoneCompressionFactory>());
        for (auto make : common::ProviderLists::compressions()) registry->add(make());
    }
}

common::ExecutorService& SshContext::getExecutorService() { return common::ExecutorService::shared(); }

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
    if (!compressionsCS_.contains(name)) throw common::IOException(name + " is not supported");
    preferredCompressionCS_ = name;
}

void SshContext::setPreferredCompressionSC(const std::string& name) {
    if (!compressionsSC_.contains(name)) throw common::IOException(name + " is not supported");
    preferredCompressionSC_ = name;
}

void SshContext::setKeyExchangePacketLimit(std::int32_t packets) {
    if (packets < 100)
        throw common::IllegalArgumentException(
            std::string("The minimum number of packets allowed between key exchanges is 100"));
    maxPacketsBeforeRekey_ = packets;
}

void SshContext::setKeyExchangeTransferLimit(std::int64_t bytes) {
    if (bytes < 1024000)
        throw common::IllegalArgumentException(
            std::string("The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)"));
    maxBytesBeforeRekey_ = bytes;
}

std::string SshContext::getSoftwareVersionComments() const {
    if (!normalizeSoftwareVersionComments_) return softwareVersionComments_;
    std::string out = softwareVersionComments_;
    for (auto& c : out)
        if (c == ' ' || c == '-') c = '_';
    return out;
}

void SshContext::setPolicy(std::type_index type, std::shared_ptr<common::Policy> policy) {
    std::lock_guard<std::mutex> lock(policiesLock_);
    policies_[type] = std::move(policy);
}

}  // namespace quorlin::ssh
