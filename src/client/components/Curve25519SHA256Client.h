// The X25519 key exchange of RFC 8731 ("curve25519-sha256", and the same exchange under its older
// name "curve25519-sha256@libssh.org"): the client sends its ephemeral public value Q_C, the server
// answers with its host key, Q_S and the signature over H.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "client/components/SshKeyExchangeClient.h"
#include "common/util/SecretBytes.h"

namespace quorlin::client {

class Curve25519SHA256Client : public SshKeyExchangeClient {
public:
    static constexpr const char* NAME = "curve25519-sha256";

    Curve25519SHA256Client() : Curve25519SHA256Client(NAME) {}
    ~Curve25519SHA256Client() override;

    std::string getAlgorithm() const override { return name_; }
    std::string getProvider() const override { return ""; }
    void init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
              std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
              bool firstPacketFollows, bool guessedRight) override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void test() override;
    // H over string V_C, V_S, I_C, I_S, K_S, Q_C, Q_S, K.
    void calculateExchangeHash() override;

    const std::array<std::uint8_t, 32>& getClientPublicValue() const { return publicValue_; }

    class Curve25519SHA256ClientFactory : public common::SimpleComponentFactory<ssh::SshKeyExchange, Curve25519SHA256Client> {
    public:
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };

protected:
    explicit Curve25519SHA256Client(std::string name)
        : SshKeyExchangeClient("SHA-256", common::SecurityLevel::PARANOID, 5000), name_(std::move(name)) {}

private:
    // A fresh ephemeral private key (clamped) and its public value.
    void initCrypto();

    const std::string name_;
    common::SecretBytes privateKey_;
    std::array<std::uint8_t, 32> publicValue_{};
    std::vector<std::uint8_t> serverValue_;
};

class Curve25519SHA256LibSshClient : public Curve25519SHA256Client {
public:
    static constexpr const char* NAME = "curve25519-sha256@libssh.org";

    Curve25519SHA256LibSshClient() : Curve25519SHA256Client(NAME) {}

    class Curve25519SHA256LibSshClientFactory
        : public common::SimpleComponentFactory<ssh::SshKeyExchange, Curve25519SHA256LibSshClient> {
    public:
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace quorlin::client
