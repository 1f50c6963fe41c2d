// Base of the add-key requests of both agent protocols: the key to add (its private key, and the
// public key or certificate that goes with it), its comment and its constraints.
#pragma once

#include <memory>
#include <string>

#include "agent/client/AgentMessage.h"
#include "agent/rfc/KeyConstraints.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/SshPublicKey.h"

namespace quorlin::agent {

class AddKeyMessage : public AgentMessage {
public:
    const std::shared_ptr<common::SshPrivateKey>& getPrivateKey() const { return privateKey_; }
    const std::shared_ptr<common::SshPublicKey>& getPublicKey() const { return publicKey_; }
    const std::string& getComment() const { return comment_; }
    const KeyConstraints& getConstraints() const { return constraints_; }

protected:
    explicit AddKeyMessage(int type) : AgentMessage(type) {}
    AddKeyMessage(int type, std::shared_ptr<common::SshPrivateKey> privateKey,
                  std::shared_ptr<common::SshPublicKey> publicKey, std::string comment, KeyConstraints constraints)
        : AgentMessage(type),
          privateKey_(std::move(privateKey)),
          publicKey_(std::move(publicKey)),
          comment_(std::move(comment)),
          constraints_(std::move(constraints)) {}

    std::shared_ptr<common::SshPrivateKey> privateKey_;
    std::shared_ptr<common::SshPublicKey> publicKey_;
    std::string comment_;
    KeyConstraints constraints_;
};

}  // namespace quorlin::agent
