// The add-identity request of the OpenSSH agent protocol: SSH_AGENTC_ADD_IDENTITY (17), or
// SSH_AGENTC_ADD_ID_CONSTRAINED (25) when the key carries constraints. The body is the key type
// name, the key's fields in the agent protocol's order, the comment and, for 25, the constraints
// in OpenSSH's codes. A key added together with its certificate names the certificate type and
// carries the whole certificate blob, followed by the private fields the certificate does not
// hold. The same class reads such a body back.
#pragma once

#include <memory>
#include <string>

#include "agent/client/AddKeyMessage.h"
#include "common/ssh/components/SshKeyPair.h"

namespace quorlin::agent {

class OpenSshAgentAddKey : public AddKeyMessage {
public:
    // OpenSSH's constraint codes: a lifetime (uint32 seconds), and the user's confirmation of
    // each use (no value; the IETF code is SSH_AGENT_CONSTRAINT_NEED_USER_VERIFICATION).
    static constexpr int SSH_AGENT_CONSTRAIN_LIFETIME = 1;
    static constexpr int SSH_AGENT_CONSTRAIN_CONFIRM = 2;

    // An empty message to read into.
    OpenSshAgentAddKey() : AddKeyMessage(messages::SSH_AGENTC_ADD_IDENTITY) {}
    // A request to add the private key. The public key supplies the public fields; when it is a
    // certificate of the private key's public half, the key is added with that certificate. With
    // constraints other than the defaults the request is the constrained form.
    OpenSshAgentAddKey(std::shared_ptr<common::SshPrivateKey> privateKey, std::shared_ptr<common::SshPublicKey> publicKey,
                       std::string comment, KeyConstraints constraints);

    // "SSH_AGENTC_ADD_IDENTITY" or "SSH_AGENTC_ADD_ID_CONSTRAINED".
    std::string getMessageName() const override;
    // InvalidMessageException with the reason when the body cannot be built: a key type the
    // agent does not know ("Unsupported key type %s"; also Ed448, which OpenSSH's agent does not
    // hold), a key missing, a public key that does not match the private key, or a constraint
    // the OpenSSH agent cannot enforce.
    void constructByteArray(common::ByteArrayWriter& writer) const override;
    void constructMessage(common::ByteArrayReader& reader) override;

    // The type name and the key fields (IOException on failure).
    void encodeKey(common::ByteArrayWriter& writer) const;
    common::SshKeyPair decodeKey(common::ByteArrayReader& reader);
};

}  // namespace quorlin::agent
