// The add-key request of the IETF agent protocol, reading side only: a byte, the private key as
// a key file, a second string, the comment and the tagged constraints.
#pragma once

#include <string>

#include "agent/client/AddKeyMessage.h"

namespace quorlin::agent {

class SshAgentAddKey : public AddKeyMessage {
public:
    SshAgentAddKey() : AddKeyMessage(0) {}
    std::string getMessageName() const override { return "SSH_AGENT_ADD_KEY"; }
    // A key file that needs a passphrase leaves the message empty (the error goes to standard
    // error); other failures are InvalidMessageException with their text.
    void constructMessage(common::ByteArrayReader& reader) override;
};

}  // namespace quorlin::agent
