// The restrictions that travel with a key added to the agent, with the constraint codes of the
// IETF agent protocol. toByteArray writes all six, tagged, in a fixed order; the reading
// constructor takes them back in any order. The OpenSSH agent speaks other codes: the add-identity
// message translates (openssh/OpenSshAgentAddKey).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/ByteArrayReader.h"
#include "common/util/UnsignedInteger32.h"

namespace quorlin::agent {

class KeyConstraints {
public:
    static constexpr int SSH_AGENT_CONSTRAINT_TIMEOUT = 50;
    static constexpr int SSH_AGENT_CONSTRAINT_USE_LIMIT = 51;
    static constexpr int SSH_AGENT_CONSTRAINT_FORWARDING_STEPS = 52;
    static constexpr int SSH_AGENT_CONSTRAINT_FORWARDING_PATH = 100;
    static constexpr int SSH_AGENT_CONSTRAINT_SSH1_COMPAT = 150;
    static constexpr int SSH_AGENT_CONSTRAINT_NEED_USER_VERIFICATION = 151;
    static constexpr std::int64_t UNLIMITED = 0xFFFFFFFFLL;

    // Every constraint at its default: no lifetime, no use limit, any number of forwarding steps.
    KeyConstraints() = default;
    // Reads tagged constraints until the reader is exhausted; an unknown code is skipped (the
    // next byte is the next code) and a later code overrides an earlier one. A value cut short
    // raises the reader's end-of-data or length error, a flag code without its value byte too.
    explicit KeyConstraints(common::ByteArrayReader& reader);

    // The six tagged constraints (24 bytes with an empty forwarding path).
    std::vector<std::uint8_t> toByteArray() const;
    // True when every field still has its default.
    bool isDefault() const;

    // Seconds the agent keeps the key; 0 for no limit.
    common::UnsignedInteger32 lifetime{0};
    common::UnsignedInteger32 useLimit{UNLIMITED};
    common::UnsignedInteger32 forwardingSteps{UNLIMITED};
    std::string forwardingPath;
    bool flag150 = false;
    bool flag151 = false;
};

}  // namespace quorlin::agent
