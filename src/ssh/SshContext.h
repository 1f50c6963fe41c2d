// The configuration of one SSH endpoint: the algorithm registries and preferred names it offers,
// packet-size and re-key limits, idle and keep-alive time-outs, the channel limit, group-exchange
// sizes, the software version comments, its policy objects and the shared executor on which the
// connections' task queues run. The client context is its one concrete form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "common/policy/Policy.h"
#include "common/ssh/Context.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/SecurityLevel.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshCompression.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/SshPublicKey.h"
#include "nio/ProtocolContext.h"
#include "ssh/transport/SshKeyExchange.h"

namespace quorlin::common {
class ComponentManager;
class EventListener;
}  // namespace quorlin::common

namespace quorlin::nio {
class SshEngine;
}

namespace quorlin::ssh {

class ConnectionManager;
class TransportProtocol;

class SshContext : public nio::ProtocolContext, public common::Context {
public:
    ~SshContext() override;

    // The process-wide cached pool of the connections' task queues.
    common::ExecutorService& getExecutorService() override;

    // Registries of this context (private copies). The key exchanges of a context whose methods
    // were still under test when it was made are taken (and limited to its level) by the first
    // call, which waits for the tests.
    common::ComponentFactory<SshKeyExchange>& supportedKeyExchanges();
    common::ComponentFactory<common::SshCipher>& supportedCiphersCS() { return ciphersCS_; }
    common::ComponentFactory<common::SshCipher>& supportedCiphersSC() { return ciphersSC_; }
    common::ComponentFactory<common::SshHmac>& supportedMacsCS() { return macsCS_; }
    common::ComponentFactory<common::SshHmac>& supportedMacsSC() { return macsSC_; }
    common::ComponentFactory<common::SshPublicKey>& supportedPublicKeys() { return publicKeys_; }
    common::ComponentFactory<common::SshCompression>& supportedCompressionsCS() { return compressionsCS_; }
    common::ComponentFactory<common::SshCompression>& supportedCompressionsSC() { return compressionsSC_; }
    common::ComponentManager& getComponentManager() { return componentManager_; }

    // The host-key algorithms offered in KEXINIT.
    virtual std::string getSupportedPublicKeys() = 0;
    // Hook after each completed key exchange of a transport (true for its first).
    virtual void keysExchanged(TransportProtocol& transport, bool first) = 0;
    // The registry in which the endpoint's connections are kept.
    virtual ConnectionManager& getConnectionManager() = 0;

    // The given public-key names joined with ",", the preferred public key first when among them.
    std::string listPublicKeys(const std::vector<std::string>& names) const;

    const std::string& getPreferredCipherCS() const { return preferredCipherCS_; }
    const std::string& getPreferredCipherSC() const { return preferredCipherSC_; }
    const std::string& getPreferredMacCS() const { return preferredMacCS_; }
    const std::string& getPreferredMacSC() const { return preferredMacSC_; }
    const std::string& getPreferredCompressionCS() const { return preferredCompressionCS_; }
    const std::string& getPreferredCompressionSC() const { return preferredCompressionSC_; }
    const std::string& getPreferredKeyExchange() const { return preferredKeyExchange_; }
    const std::string& getPreferredPublicKey() const { return preferredPublicKey_; }
    void setPreferredCipherCS(std::string name) { preferredCipherCS_ = std::move(name); }
    void setPreferredCipherSC(std::string name) { preferredCipherSC_ = std::move(name); }
    void setPreferredMacCS(std::string name) { preferredMacCS_ = std::move(name); }
    void setPreferredMacSC(std::string name) { preferredMacSC_ = std::move(name); }
    void setPreferredKeyExchange(std::string name) { preferredKeyExchange_ = std::move(name); }
    void setPreferredPublicKey(std::string name) { preferredPublicKey_ = std::move(name); }
    // IOException "<name> is not supported" for a name the direction's registry lacks.
    void setPreferredCompressionCS(const std::string& name);
    void setPreferredCompressionSC(const std::string& name);

    // Ranges of the numeric settings. Each setter below refuses a value outside its range with an
    // IllegalArgumentException that names the setting, and keeps the value it had.
    // Packets: RFC 4253 requires every implementation to take packets of 35000 bytes; above
    // 256 KiB (OpenSSH's own limit) a peer gains nothing but our buffer of that size.
    static constexpr std::int32_t MIN_PACKET_LENGTH = 35000;
    static constexpr std::int32_t MAX_PACKET_LENGTH = 256 * 1024;
    // Channels open at once on a connection: OpenSSH's channel table stops at 16384.
    static constexpr std::int32_t MAX_CHANNEL_LIMIT = 16384;
    // zlib's levels; -1 is its default.
    static constexpr std::int32_t MIN_COMPRESSION_LEVEL = -1;
    static constexpr std::int32_t MAX_COMPRESSION_LEVEL = 9;
    // Bytes between key exchanges: at least 1 MB; at most 2^32 blocks of 16 bytes, past which
    // RFC 4344 has a 128-bit block cipher re-keyed (and OpenSSH caps its own limit).
    static constexpr std::int64_t MIN_REKEY_BYTES = 1024000;
    static constexpr std::int64_t MAX_REKEY_BYTES = std::int64_t{1} << 36;
    static constexpr std::int32_t MIN_REKEY_PACKETS = 100;
    // Largest random payload of a keep-alive message; the transport sends no more.
    static constexpr std::int32_t MAX_KEEP_ALIVE_DATA = 1024;
    // Group-exchange sizes in bits: RFC 4419's range for the group a client asks for.
    static constexpr std::int32_t MIN_DH_GROUP_BITS = 1024;
    static constexpr std::int32_t MAX_DH_GROUP_BITS = 8192;

    std::int32_t getChannelLimit() const { return channelLimit_; }
    // 1 to MAX_CHANNEL_LIMIT.
    void setChannelLimit(std::int32_t v);
    std::int32_t getCompressionLevel() const { return compressionLevel_; }
    // MIN_COMPRESSION_LEVEL to MAX_COMPRESSION_LEVEL.
    void setCompressionLevel(std::int32_t v);
    std::int32_t getMaximumPacketLength() const { return maximumPacketLength_; }
    // MIN_PACKET_LENGTH to MAX_PACKET_LENGTH bytes.
    void setMaximumPacketLength(std::int32_t v);
    std::int64_t getKeyExchangePacketLimit() const { return maxPacketsBeforeRekey_; }
    std::int64_t getKeyExchangeTransferLimit() const { return maxBytesBeforeRekey_; }
    // At least 100 packets (any positive 32-bit count above); MIN_REKEY_BYTES to MAX_REKEY_BYTES.
    void setKeyExchangePacketLimit(std::int32_t packets);
    void setKeyExchangeTransferLimit(std::int64_t bytes);

    // The comments after "SSH-2.0-"; with normalisation on, spaces and "-" become "_".
    std::string getSoftwareVersionComments() const;
    void setSoftwareVersionComments(std::string v) { softwareVersionComments_ = std::move(v); }
    void setNormalizeSoftwareVersionComments(bool v) { normalizeSoftwareVersionComments_ = v; }

    bool getSendIgnorePacketOnIdle() const { return sendIgnorePacketOnIdle_; }
    void setSendIgnorePacketOnIdle(bool v) { sendIgnorePacketOnIdle_ = v; }
    // The time-outs and the keep-alive interval are seconds, 0 for none; a negative value is
    // refused.
    std::int32_t getIdleConnectionTimeoutSeconds() const { return idleConnectionTimeout_; }
    void setIdleConnectionTimeoutSeconds(std::int32_t v);
    std::int32_t getIdleAuthenticationTimeoutSeconds() const { return idleAuthenticationTimeout_; }
    void setIdleAuthenticationTimeoutSeconds(std::int32_t v);
    std::int32_t getKeepAliveInterval() const { return keepAliveInterval_; }
    void setKeepAliveInterval(std::int32_t v);
    std::int32_t getKeepAliveDataMaxLength() const { return keepAliveDataMaxLength_; }
    // 0 to MAX_KEEP_ALIVE_DATA bytes.
    void setKeepAliveDataMaxLength(std::int32_t v);
    // Each MIN_DH_GROUP_BITS to MAX_DH_GROUP_BITS.
    std::int32_t getMinDHGroupExchangeKeySize() const { return minDHGroupExchangeKeySize_; }
    void setMinDHGroupExchangeKeySize(std::int32_t v);
    std::int32_t getPreferredDHGroupExchangeKeySize() const { return preferredDHGroupExchangeKeySize_; }
    void setPreferredDHGroupExchangeKeySize(std::int32_t v);
    std::int32_t getMaxDHGroupExchangeKeySize() const { return maxDHGroupExchangeKeySize_; }
    void setMaxDHGroupExchangeKeySize(std::int32_t v);
    bool isSHA1SignaturesSupported() const { return sha1SignaturesSupported_; }
    void setSHA1SignaturesSupported(bool v) { sha1SignaturesSupported_ = v; }

    // The listener added to every connection made with this context, if any.
    const std::shared_ptr<common::EventListener>& getConnectionListener() const { return connectionListener_; }
    void setConnectionListener(std::shared_ptr<common::EventListener> l) { connectionListener_ = std::move(l); }

    // The context's policy object of a class, made on first request with its constructor without
    // arguments. Readers on other threads see the old object or the new one.
    template <typename P>
    std::shared_ptr<P> getPolicy() {
        std::lock_guard<std::mutex> lock(policiesLock_);
        auto& slot = policies_[std::type_index(typeid(P))];
        if (!slot) slot = std::make_shared<P>();
        return std::static_pointer_cast<P>(slot);
    }
    template <typename P>
    void setPolicy(std::shared_ptr<P> policy) {
        std::lock_guard<std::mutex> lock(policiesLock_);
        policies_[std::type_index(typeid(P))] = std::move(policy);
    }
    // The same for a policy object whose class is known only at run time.
    void setPolicy(std::type_index type, std::shared_ptr<common::Policy> policy);

protected:
    explicit SshContext(common::ComponentManager& manager);
    // Fills and limits the registries; the concrete context calls it from its constructor (after
    // this base exists, so configureKeyExchanges can be its own).
    void configureRegistries(common::SecurityLevel level);
    virtual common::ComponentFactory<SshKeyExchange> configureKeyExchanges() = 0;
    // False while configureKeyExchanges() would wait: configureRegistries then leaves the key
    // exchanges to the first reader.
    virtual bool keyExchangesReady() const { return true; }

private:
    common::ComponentManager& componentManager_;
    std::string preferredCipherCS_ = "aes256-ctr";
    std::string preferredCipherSC_ = "aes256-ctr";
    std::string preferredMacCS_ = "hmac-sha2-256";
    std::string preferredMacSC_ = "hmac-sha2-256";
    std::string preferredCompressionCS_ = "none";
    std::string preferredCompressionSC_ = "none";
    std::string preferredPublicKey_ = "ssh-ed25519";
    std::string preferredKeyExchange_ = "sntrup761x25519-sha512";
    std::int32_t channelLimit_ = 100;
    std::int32_t compressionLevel_ = 6;
    std::int32_t maximumPacketLength_ = 131328;
    std::int64_t maxPacketsBeforeRekey_ = 2147483647;
    std::int64_t maxBytesBeforeRekey_ = 1073741824;
    std::string softwareVersionComments_ = "MirvaneVelmora";
    bool normalizeSoftwareVersionComments_ = true;
    bool sendIgnorePacketOnIdle_ = false;
    std::int32_t idleConnectionTimeout_ = 600;
    std::int32_t idleAuthenticationTimeout_ = 30;
    std::int32_t keepAliveInterval_ = 30;
    std::int32_t keepAliveDataMaxLength_ = 128;
    std::int32_t minDHGroupExchangeKeySize_ = 2048;
    std::int32_t preferredDHGroupExchangeKeySize_ = 2048;
    std::int32_t maxDHGroupExchangeKeySize_ = 8192;
    bool sha1SignaturesSupported_ = true;
    std::mutex policiesLock_;
    std::map<std::type_index, std::shared_ptr<common::Policy>> policies_;
    std::shared_ptr<common::EventListener> connectionListener_;

    common::ComponentFactory<SshKeyExchange> keyExchanges_;
    std::once_flag keyExchangesTaken_;
    common::SecurityLevel level_ = common::SecurityLevel::WEAK;
    common::ComponentFactory<common::SshCipher> ciphersCS_;
    common::ComponentFactory<common::SshCipher> ciphersSC_;
    common::ComponentFactory<common::SshHmac> macsCS_;
    common::ComponentFactory<common::SshHmac> macsSC_;
    common::ComponentFactory<common::SshPublicKey> publicKeys_;
    common::ComponentFactory<common::SshCompression> compressionsCS_;
    common::ComponentFactory<common::SshCompression> compressionsSC_;
};

}  // namespace quorlin::ssh
