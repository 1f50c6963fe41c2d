// Base of the private keys that hold a cryptography provider key.
#pragma once

#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/vask/VaskKeys.h"

namespace quorlin::common {

class Ssh2BaseVaskPrivateKey : public SshPrivateKey {
public:
    explicit Ssh2BaseVaskPrivateKey(VaskKey key) : key_(std::move(key)) {}
    EVP_PKEY* getVaskPrivateKey() const override { return key_.get(); }
    const VaskKey& sharedKey() const { return key_; }

protected:
    VaskKey key_;
};

}  // namespace quorlin::common
