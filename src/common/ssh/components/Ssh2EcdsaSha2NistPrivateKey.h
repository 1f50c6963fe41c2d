// ECDSA private keys on the NIST curves. The provider draws the nonce of every signature.
#pragma once

#include "common/ssh/components/ECUtils.h"
#include "common/ssh/components/Ssh2BaseVaskPrivateKey.h"

namespace quorlin::common {

class Ssh2EcdsaSha2NistPrivateKey : public Ssh2BaseVaskPrivateKey {
public:
    Ssh2EcdsaSha2NistPrivateKey(VaskKey key, const std::string& curve);
    std::string getAlgorithm() const override { return curve_->sshName; }
    // The RFC 5656 blob: mpint r, mpint s.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& signingAlgorithm) override;
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;
    const EcCurve& curve() const { return *curve_; }

private:
    const EcCurve* curve_;
};

}  // namespace quorlin::common
