// DSA public keys ("ssh-dss", RFC 4253). SSH carries a DSA signature as r||s in fixed-width
// halves; the provider works with their DER form.
#pragma once

#include "common/ssh/components/SshDsaPublicKey.h"

namespace quorlin::common {

class Ssh2DsaPublicKey : public SshDsaPublicKey {
public:
    Ssh2DsaPublicKey() = default;
    explicit Ssh2DsaPublicKey(VaskKey key);
    Ssh2DsaPublicKey(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& y);

    std::string getAlgorithm() const override { return "ssh-dss"; }
    int getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    int getBitLength() const override;
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getEncodingAlgorithm() const override { return "ssh-dss"; }
    std::string getFingerprint() const override;
    EVP_PKEY* getVaskPublicKey() const override { return key_.get(); }
    std::string getSigningAlgorithm() const override { return "ssh-dss"; }
    void init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) override;
    std::string test() override;
    // A signature of exactly 40, 56 or 64 bytes is the raw r||s; anything else is the SSH blob.
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) override;
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;
    BigInteger getP() const override;
    BigInteger getQ() const override;
    BigInteger getG() const override;
    BigInteger getY() const;

    class Ssh2DsaPublicKeyFactory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<Ssh2DsaPublicKey>(); }
        std::vector<std::string> getKeys() const override { return {"ssh-dss"}; }
    };

private:
    void requireKey() const;
    VaskKey key_;
};

}  // namespace quorlin::common
