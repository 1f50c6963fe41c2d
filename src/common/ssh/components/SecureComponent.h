// The roots of the algorithm component interfaces. Every algorithm reports its SSH wire name;
// ciphers, MACs, public keys and key exchanges also carry a priority and a security level.
#pragma once

#include <cstdint>
#include <string>

#include "common/ssh/components/SecurityLevel.h"

namespace quorlin::common {

class Component {
public:
    virtual ~Component() = default;
    // The SSH wire name.
    virtual std::string getAlgorithm() const = 0;
};

// Marks the components the transport negotiates (ciphers, MACs, compression, key exchange).
class SshComponent : public virtual Component {};

class SecureComponent : public virtual Component {
public:
    // A larger value is preferred.
    virtual std::int32_t getPriority() const = 0;
    virtual SecurityLevel getSecurityLevel() const = 0;
};

}  // namespace quorlin::common
