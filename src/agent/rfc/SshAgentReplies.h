// The replies the agent client recognises. Only the key list has a body the client reads; the
// others are known by their type alone and logged under it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/client/AgentMessage.h"
#include "common/ssh/components/SshPublicKey.h"

namespace quorlin::agent {

class SshAgentSuccess : public AgentMessage {};
class SshAgentFailure : public AgentMessage {};
class SshAgentVersionResponse : public AgentMessage {};
class SshAgentRandomData : public AgentMessage {};
class SshAgentAlive : public AgentMessage {};
class SshAgentOperationComplete : public AgentMessage {};

// One key the agent holds: its public-key blob (a plain key or a certificate) and comment.
struct AgentIdentity {
    std::vector<std::uint8_t> blob;
    std::string comment;

    // The key type named in the blob ("ssh-ed25519", "ssh-rsa-cert-v01@openssh.com", ...).
    std::string getAlgorithm() const;
    // The blob as a key object. Keys of types this library does not know (the agent may hold
    // them) raise the key factory's I/O error; the listing itself does not decode them.
    std::shared_ptr<common::SshPublicKey> toPublicKey() const;
};

// The identities answer (12, and the IETF key list 104): uint32 count, then for each key the
// string blob and the string comment.
class SshAgentKeyList : public AgentMessage {
public:
    // InvalidMessageException with the reason for a list that cannot be read.
    void constructMessage(common::ByteArrayReader& reader) override;
    const std::vector<AgentIdentity>& getKeys() const { return keys_; }

private:
    void readKeys(common::ByteArrayReader& reader);
    std::vector<AgentIdentity> keys_;
};

}  // namespace quorlin::agent
