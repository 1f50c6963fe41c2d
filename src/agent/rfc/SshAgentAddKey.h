// The add-key request of the IETF agent protocol, reading side only: a byte, the private key as
// a key file, a second string, the comment and the tagged constraints.
#pragma once

#include <memory>
#include <string>

#include "agent/client/AgentMessage.h"
#include "agent/rfc/KeyConstraints.h"
#include "common/ssh/components/SshKeyPair.h"

namespace quorlin::agent {

class SshAgentAddKey : public AgentMessage {
public:
    std::string getMessageName() const override { return "SSH_AGENT_ADD_KEY"; }
    // A key file that needs a passphrase leaves the message empty (the error goes to standard
    // error); other failures are InvalidMessageException with their text.
    void constructMessage(common::ByteArrayReader& reader) override;

    const std::shared_ptr<common::SshPrivateKey>& getPrivateKey() const { return privateKey_; }
    const std::shared_ptr<common::SshPublicKey>& getPublicKey() const { return publicKey_; }
    const std::string& getComment() const { return comment_; }
    const KeyConstraints& getConstraints() const { return constraints_; }

private:
    std::shared_ptr<common::SshPrivateKey> privateKey_;
    std::shared_ptr<common::SshPublicKey> publicKey_;
    std::string comment_;
    KeyConstraints constraints_;
};

}  // namespace quorlin::agent
