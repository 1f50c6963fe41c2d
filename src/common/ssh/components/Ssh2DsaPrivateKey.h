// DSA private keys. Signatures use SHA-1 and the provider's own nonce; the result is the
// RFC 4253 r||s form, each half as wide as q.
#pragma once

#include "common/ssh/components/Ssh2BaseVaskPrivateKey.h"
#include "common/ssh/components/Ssh2DsaPublicKey.h"
#include "common/ssh/components/SshPrivateKeyTypes.h"

namespace quorlin::common {

class Ssh2BaseDsaPrivateKey : public Ssh2BaseVaskPrivateKey {
public:
    using Ssh2BaseVaskPrivateKey::Ssh2BaseVaskPrivateKey;
    std::string getAlgorithm() const override { return "ssh-dss"; }
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& signingAlgorithm) override;
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;

protected:
    virtual int subgroupBits() const = 0;
};

class Ssh2DsaPrivateKey : public Ssh2BaseDsaPrivateKey, public SshDsaPrivateKey {
public:
    Ssh2DsaPrivateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& x,
                      const BigInteger& y);
    BigInteger getX() const;
    const Ssh2DsaPublicKey& getPublicKey() const { return *publicKey_; }
    std::shared_ptr<Ssh2DsaPublicKey> getSharedPublicKey() const { return publicKey_; }

protected:
    int subgroupBits() const override { return publicKey_->getQ().bitLength(); }

private:
    std::shared_ptr<Ssh2DsaPublicKey> publicKey_;
};

}  // namespace quorlin::common
