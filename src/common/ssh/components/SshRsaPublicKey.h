// Public-key interfaces of the RSA family: the plain keys and the RSA certificate types.
#pragma once

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/BigInteger.h"

namespace quorlin::common {

class SshRsaPublicKey : public virtual SshPublicKey {
public:
    virtual BigInteger getModulus() const = 0;
    virtual BigInteger getPublicExponent() const = 0;
};

}  // namespace quorlin::common
