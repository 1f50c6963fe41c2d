// The Diffie-Hellman group exchange of RFC 4419: the client asks for a group by size, checks the
// prime and generator the server sends, answers with e and completes with the RFC 4419 exchange
// hash. e and K come from the provider, or from the client's own arithmetic for primes whose size
// is not a multiple of 64 bits (or when "mirvane.dhBypassVask" is "true").
//
// The request always keeps min <= n <= max; the group is refused unless its prime is a safe prime
// whose size lies inside the requested range, and g, the client's own e, f and K must all lie in
// 1 < v < p - 1.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/components/KeyExchangeSupport.h"
#include "client/components/SshKeyExchangeClient.h"

namespace quorlin::common {
class ByteArrayReader;
}

namespace quorlin::client {

class SafePrimeProof;

class DiffieHellmanGroupExchange : public SshKeyExchangeClient {
public:
    // The three sizes of SSH_MSG_KEY_DH_GEX_REQUEST, in bits.
    struct Request {
        std::uint32_t min = 0;
        std::uint32_t n = 0;
        std::uint32_t max = 0;
    };

    ~DiffieHellmanGroupExchange() override;

    std::string getAlgorithm() const override { return name_; }
    // The provider of the key agreement; empty before init() or test().
    std::string getProvider() const override { return provider_; }
    void init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
              std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
              bool firstPacketFollows, bool guessedRight) override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void test() override;
    // H over string V_C, V_S, I_C, I_S, K_S, uint32 min, n, max, mpint p, g, e, f, mpint K.
    void calculateExchangeHash() override;

    // The request for the settings when the provider serves primes of up to supportedBits:
    // min = max(1024, MinDH...) and max = MaxDH..., both capped at supportedBits, max raised to
    // min when the settings have it below; n = PreferredDH... held between min and max.
    static Request requestSizes(int supportedBits, const ssh::DhGroupExchangeSizes& settings);
    // Whether p = 2q + 1 with p and q prime (the built-in groups and primes proven before at
    // once, others by test; see SafePrimeProof).
    static bool isSafePrime(const common::BigInteger& p);

    class GexRequestMessage;

protected:
    DiffieHellmanGroupExchange(std::string name, std::string hash, common::SecurityLevel level, std::int32_t priority)
        : SshKeyExchangeClient(std::move(hash), level, priority), name_(std::move(name)) {}

private:
    // The request as written, shared with the message that writes it on the transport's side.
    struct RecordedRequest {
        std::atomic<std::uint32_t> min{0}, n{0}, max{0};
    };

    void initCrypto();
    // SSH_MSG_KEX_DH_GEX_GROUP: checks the group and posts e. False for another message.
    bool exchangeGroup(common::ByteArrayReader& reader);
    void processReply(common::ByteArrayReader& reader);
    // Whether e and K are made by the client's own arithmetic for this prime.
    bool ownArithmetic() const;
    void calculateE();
    void calculateEwithVask();
    [[noreturn]] void failToGenerateE();
    [[noreturn]] static void refuseGroup();

    const std::string name_;
    std::string provider_;
    std::shared_ptr<RecordedRequest> request_ = std::make_shared<RecordedRequest>();
    common::BigInteger p_;
    common::BigInteger g_;
    // The private exponent of the own arithmetic (empty when the provider made e).
    common::BigInteger x_;
    bool usedOwnArithmetic_ = false;
    // The proof that p is a safe prime, started with the group.
    std::shared_ptr<SafePrimeProof> proof_;
    vaskkex::KeyAgreement agreement_;
};

class DiffieHellmanGroupExchangeSha1Vask : public DiffieHellmanGroupExchange {
public:
    static constexpr const char* NAME = "diffie-hellman-group-exchange-sha1";
    DiffieHellmanGroupExchangeSha1Vask() : DiffieHellmanGroupExchange(NAME, "SHA-1", common::SecurityLevel::WEAK, 1002) {}
    class DiffieHellmanGroupExchangeSha1VaskFactory
        : public common::SimpleComponentFactory<ssh::SshKeyExchange, DiffieHellmanGroupExchangeSha1Vask> {
    public:
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

class DiffieHellmanGroupExchangeSha256Vask : public DiffieHellmanGroupExchange {
public:
    static constexpr const char* NAME = "diffie-hellman-group-exchange-sha256";
    DiffieHellmanGroupExchangeSha256Vask()
        : DiffieHellmanGroupExchange(NAME, "SHA-256", common::SecurityLevel::STRONG, 2003) {}
    class DiffieHellmanGroupExchangeSha256VaskFactory
        : public common::SimpleComponentFactory<ssh::SshKeyExchange, DiffieHellmanGroupExchangeSha256Vask> {
    public:
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace quorlin::client
