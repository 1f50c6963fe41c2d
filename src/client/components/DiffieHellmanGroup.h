// The Diffie-Hellman key exchange of RFC 4253 section 8 over the built-in MODP groups with
// generator 2: the client sends e = g^x mod p, the server answers with its host key, f and the
// signature over H. One class does the work; each member only picks name, prime, hash, priority
// and level. Both f and K are checked to lie in 1 < v < p - 1.
#pragma once

#include <string>

#include "client/components/KeyExchangeSupport.h"
#include "client/components/SshKeyExchangeClient.h"
#include "common/ssh/components/DiffieHellmanGroups.h"

namespace quorlin::client {

class DiffieHellmanGroup : public SshKeyExchangeClient {
public:
    ~DiffieHellmanGroup() override;

    std::string getAlgorithm() const override { return name_; }
    // The provider of the key agreement; empty before init() or test().
    std::string getProvider() const override { return provider_; }
    void init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
              std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
              bool firstPacketFollows, bool guessedRight) override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void test() override;

    const common::BigInteger& getPrime() const { return p_; }

protected:
    DiffieHellmanGroup(std::string name, const common::BigInteger& p, std::string hash, common::SecurityLevel level,
                       std::int32_t priority)
        : SshKeyExchangeClient(std::move(hash), level, priority), name_(std::move(name)), p_(p) {}

private:
    // The provider's objects and a fresh ephemeral key pair on the group.
    void initCrypto();

    const std::string name_;
    const common::BigInteger p_;
    std::string provider_;
    vaskkex::KeyAgreement agreement_;
};

// One member per group: the class, its factory, and the values of its row.
#define QUORLIN_DH_GROUP(Class, Name, Prime, Hash, Level, Priority)                                              \
    class Class : public DiffieHellmanGroup {                                                                     \
    public:                                                                                                       \
        static constexpr const char* NAME = Name;                                                                 \
        Class() : DiffieHellmanGroup(NAME, common::DiffieHellmanGroups::Prime(), Hash, common::SecurityLevel::Level, \
                                     Priority) {}                                                                 \
        class Class##Factory : public common::SimpleComponentFactory<ssh::SshKeyExchange, Class> {               \
        public:                                                                                                   \
            std::vector<std::string> getKeys() const override { return {NAME}; }                                  \
        };                                                                                                        \
    };

QUORLIN_DH_GROUP(DiffieHellmanGroup14Sha1Vask, "diffie-hellman-group14-sha1", group14, "SHA-1", WEAK, 1001)
QUORLIN_DH_GROUP(DiffieHellmanGroup14Sha256Vask, "diffie-hellman-group14-sha256", group14, "SHA-256", STRONG, 2001)
QUORLIN_DH_GROUP(DiffieHellmanGroup15Sha512Vask, "diffie-hellman-group15-sha512", group15, "SHA-512", PARANOID, 3015)
QUORLIN_DH_GROUP(DiffieHellmanGroup16Sha512Vask, "diffie-hellman-group16-sha512", group16, "SHA-512", PARANOID, 3016)
QUORLIN_DH_GROUP(DiffieHellmanGroup17Sha512Vask, "diffie-hellman-group17-sha512", group17, "SHA-512", PARANOID, 3017)
QUORLIN_DH_GROUP(DiffieHellmanGroup18Sha512Vask, "diffie-hellman-group18-sha512", group18, "SHA-512", PARANOID, 3018)
QUORLIN_DH_GROUP(DiffieHellmanGroup1Sha1Vask, "diffie-hellman-group1-sha1", group2, "SHA-1", WEAK, 1000)

#undef QUORLIN_DH_GROUP

}  // namespace quorlin::client
