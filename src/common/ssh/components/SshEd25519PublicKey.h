// Public-key interfaces of the Edwards-curve keys.
#pragma once

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/vask/VaskKeys.h"

namespace quorlin::common {

class SshEd25519PublicKey : public SshPublicKey {};
class SshEd448PublicKey : public SshPublicKey {};

}  // namespace quorlin::common
