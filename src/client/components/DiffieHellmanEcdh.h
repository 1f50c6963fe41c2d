// The elliptic-curve Diffie-Hellman key exchange of RFC 5656 on the NIST prime curves: the client
// sends its ephemeral public point Q_C (SEC1 uncompressed), the server answers with its host key,
// its point Q_S and the signature over H. The curve arithmetic is the provider's; a Q_S that is not
// an uncompressed point of the method's curve is refused before any agreement.
#pragma once

#include <string>
#include <vector>

#include "client/components/KeyExchangeSupport.h"
#include "client/components/SshKeyExchangeClient.h"

namespace quorlin::common {
struct EcCurve;
}

namespace quorlin::client {

class DiffieHellmanEcdh : public SshKeyExchangeClient {
public:
    ~DiffieHellmanEcdh() override;

    std::string getAlgorithm() const override { return name_; }
    // The provider of the key-pair generator; empty before init() or test().
    std::string getProvider() const override { return provider_; }
    void init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
              std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
              bool firstPacketFollows, bool guessedRight) override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void test() override;
    // H over string V_C, V_S, I_C, I_S, K_S, Q_C, Q_S, K.
    void calculateExchangeHash() override;

    // Q_C: 0x04, X and Y, each as long as the curve's field.
    const std::vector<std::uint8_t>& encodeQC() const { return clientPoint_; }

protected:
    DiffieHellmanEcdh(std::string name, std::string curveName, std::string hash, std::int32_t priority);

private:
    // The hash, the provider's objects and a fresh ephemeral key pair on the curve.
    void initCrypto();
    // K from Q_S: the shared X coordinate as an unsigned integer.
    void generateSecret();

    const std::string name_;
    const std::string curveName_;
    const common::EcCurve& curve_;
    std::string provider_;
    vaskkex::KeyAgreement agreement_;
    std::vector<std::uint8_t> clientPoint_;
    std::vector<std::uint8_t> serverPoint_;
};

#define QUORLIN_ECDH_CURVE(Class, Name, Curve, Hash, Priority)                                      \
    class Class : public DiffieHellmanEcdh {                                                          \
    public:                                                                                           \
        static constexpr const char* NAME = Name;                                                     \
        Class() : DiffieHellmanEcdh(NAME, Curve, Hash, Priority) {}                                   \
        class Class##Factory : public common::SimpleComponentFactory<ssh::SshKeyExchange, Class> {   \
        public:                                                                                       \
            std::vector<std::string> getKeys() const override { return {NAME}; }                      \
        };                                                                                            \
    };

QUORLIN_ECDH_CURVE(DiffieHellmanEcdhNistp256, "ecdh-sha2-nistp256", "secp256r1", "SHA-256", 2256)
QUORLIN_ECDH_CURVE(DiffieHellmanEcdhNistp384, "ecdh-sha2-nistp384", "secp384r1", "SHA-384", 2384)
QUORLIN_ECDH_CURVE(DiffieHellmanEcdhNistp521, "ecdh-sha2-nistp521", "secp521r1", "SHA-512", 2521)

#undef QUORLIN_ECDH_CURVE

}  // namespace quorlin::client
