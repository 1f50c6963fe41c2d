// Public-key interface of DSA keys.
#pragma once

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/BigInteger.h"

namespace quorlin::common {

// Gives the domain parameters of a DSA key as integers; the public value has no accessor of its
// own at this level.
class SshDsaPublicKey : public SshPublicKey {
public:
    virtual BigInteger getP() const = 0;
    virtual BigInteger getQ() const = 0;
    virtual BigInteger getG() const = 0;
};

}  // namespace quorlin::common
