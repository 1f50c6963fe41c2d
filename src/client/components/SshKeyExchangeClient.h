// The base of the client's key-exchange methods: one object per key exchange, holding what the
// exchange hash is made of and its results (K, H, the host key and its signature). A method
// talks to the transport only through its KeyExchangePort.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/util/SecretBytes.h"
#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/util/BigInteger.h"
#include "ssh/transport/SshKeyExchange.h"

namespace quorlin::common {
class Digest;
}

namespace quorlin::client {

class SshKeyExchangeClient : public ssh::SshKeyExchange {
public:
    SshKeyExchangeClient(std::string hashAlgorithm, common::SecurityLevel level, std::int32_t priority)
        : hashAlgorithm_(std::move(hashAlgorithm)), level_(level), priority_(priority) {}
    ~SshKeyExchangeClient() override;

    std::int32_t getPriority() const override { return priority_; }
    common::SecurityLevel getSecurityLevel() const override { return level_; }
    std::string getHashAlgorithm() const override { return hashAlgorithm_; }
    std::span<const std::uint8_t> getSecret() const override { return secret_.span(); }
    std::span<const std::uint8_t> getExchangeHash() const override { return exchangeHash_.span(); }
    std::span<const std::uint8_t> getHostKey() const override { return hostKey_; }
    std::span<const std::uint8_t> getSignature() const override { return signature_; }
    void wipeSecrets() override;

    // H over string V_C, V_S, I_C, I_S, K_S, mpint e, mpint f, string K (the fixed groups).
    virtual void calculateExchangeHash();

protected:
    // Keeps what init() is given.
    void start(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
               std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit);
    // A new digest of the method's hash from the component manager's registry.
    std::unique_ptr<common::Digest> newDigest() const;
    // The start of every exchange hash: string V_C, V_S, I_C, I_S and K_S.
    void putIdentificationsAndHostKey(common::Digest& digest) const;
    // Sets H over string V_C, V_S, I_C, I_S, K_S, then each value as a string (the methods whose
    // values all travel as strings, K last).
    void calculateExchangeHashOver(std::initializer_list<std::span<const std::uint8_t>> strings);
    // An SSH string of raw bytes.
    static void putByteString(common::Digest& digest, std::span<const std::uint8_t> bytes);
    // K from an unsigned big-endian shared value: its minimal two's-complement bytes.
    void setSecretFromUnsigned(std::span<const std::uint8_t> value);
    void setExchangeHash(std::vector<std::uint8_t> hash) { exchangeHash_ = common::SecretBytes(std::move(hash)); }

    ssh::KeyExchangePort* port_ = nullptr;
    std::string clientId_;
    std::string serverId_;
    std::vector<std::uint8_t> clientKexInit_;
    std::vector<std::uint8_t> serverKexInit_;
    std::vector<std::uint8_t> hostKey_;
    std::vector<std::uint8_t> signature_;
    common::SecretBytes secret_;
    common::BigInteger e_;
    common::BigInteger f_;

private:
    common::SecretBytes exchangeHash_;
    const std::string hashAlgorithm_;
    const common::SecurityLevel level_;
    const std::int32_t priority_;
};

// The factory interface of the client key-exchange methods.
using SshKeyExchangeClientFactory = common::ComponentInstanceFactory<ssh::SshKeyExchange>;

}  // namespace quorlin::client
