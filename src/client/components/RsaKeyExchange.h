// The RSA key exchange of RFC 4432 ("rsa1024-sha1", "rsa2048-sha256"): the server speaks first
// with its host key and a transient RSA key K_T; the client draws the secret K, sends it encrypted
// with RSAES-OAEP under K_T, and the server answers with its signature over H.
//
// K is drawn non-negative, 0 <= K < 2^(8 * secret length - 1), which lies inside the range RFC 4432
// allows (2^(KLEN - 2 * HLEN - 49) for the smallest transient key OAEP can carry it under), and
// travels as mpint K, so K, the plaintext and the exchange hash agree on every exchange.
#pragma once

#include <string>
#include <vector>

#include "client/components/SshKeyExchangeClient.h"
#include "common/util/SecretBytes.h"

namespace quorlin::client {

class RsaKeyExchange : public SshKeyExchangeClient {
public:
    ~RsaKeyExchange() override;

    std::string getAlgorithm() const override { return name_; }
    // The provider of the OAEP cipher; empty before init() or test().
    std::string getProvider() const override { return provider_; }
    // Keeps the inputs and prepares the cipher; sends nothing, the server speaks first.
    void init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
              std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
              bool firstPacketFollows, bool guessedRight) override;
    // SSH_MSG_KEXRSA_PUBKEY and SSH_MSG_KEXRSA_DONE; any other message ends the connection.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void test() override;
    // H over string V_C, V_S, I_C, I_S, K_S, K_T, the encrypted secret, mpint K.
    void calculateExchangeHash() override;

protected:
    // oaepDigest is the provider's name of the OAEP (and MGF1) digest.
    RsaKeyExchange(std::string name, std::string hash, const char* oaepDigest, std::size_t secretLength,
                   common::SecurityLevel level, std::int32_t priority);

private:
    void initCrypto();
    void processPublicKey(std::span<const std::uint8_t> payload);
    void processDone(std::span<const std::uint8_t> payload);
    // Ends the connection (reason 3) and raises the message.
    [[noreturn]] void fail(const std::string& message);

    const std::string name_;
    const char* const oaepDigest_;
    const std::size_t secretLength_;
    std::string provider_;
    std::vector<std::uint8_t> transientKey_;
    std::vector<std::uint8_t> encryptedSecret_;
};

class Rsa1024Sha1 : public RsaKeyExchange {
public:
    static constexpr const char* NAME = "rsa1024-sha1";
    Rsa1024Sha1() : RsaKeyExchange(NAME, "SHA-1", "SHA1", 80, common::SecurityLevel::WEAK, 1) {}
    class Rsa1024Sha1Factory : public common::SimpleComponentFactory<ssh::SshKeyExchange, Rsa1024Sha1> {
    public:
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

class Rsa2048Sha256 : public RsaKeyExchange {
public:
    static constexpr const char* NAME = "rsa2048-sha256";
    Rsa2048Sha256() : RsaKeyExchange(NAME, "SHA-256", "SHA256", 185, common::SecurityLevel::STRONG, 2000) {}
    class Rsa2048Sha256Factory : public common::SimpleComponentFactory<ssh::SshKeyExchange, Rsa2048Sha256> {
    public:
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace quorlin::client
