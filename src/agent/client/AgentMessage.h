// Base of every agent message: a type byte, then a body that each kind writes or reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace quorlin::agent {

// Message numbers of the OpenSSH agent protocol and of the IETF agent protocol.
namespace messages {
inline constexpr int SSH_AGENT_FAILURE = 5;
inline constexpr int SSH_AGENT_SUCCESS = 6;
inline constexpr int SSH_AGENTC_REQUEST_IDENTITIES = 11;
inline constexpr int SSH_AGENT_IDENTITIES_ANSWER = 12;
inline constexpr int SSH_AGENT_SIGN_RESPONSE = 14;
inline constexpr int SSH_AGENTC_ADD_IDENTITY = 17;
inline constexpr int SSH_AGENTC_ADD_ID_CONSTRAINED = 25;
inline constexpr int SSH_AGENT_SUCCESS_IETF = 101;
inline constexpr int SSH_AGENT_FAILURE_IETF = 102;
inline constexpr int SSH_AGENT_VERSION_RESPONSE = 103;
inline constexpr int SSH_AGENT_KEY_LIST = 104;
inline constexpr int SSH_AGENT_OPERATION_COMPLETE = 105;
inline constexpr int SSH_AGENT_RANDOM_DATA = 106;
inline constexpr int SSH_AGENT_ALIVE = 150;
}  // namespace messages

class AgentMessage {
public:
    // A message of a type (0 to 255); a bare one is a request without arguments.
    explicit AgentMessage(int type = 0) : type_(type) {}
    virtual ~AgentMessage() = default;

    int getMessageType() const { return type_; }

    // Writes the body after the type byte (the base writes nothing).
    virtual void constructByteArray(common::ByteArrayWriter& writer) const;
    // Reads the body after the type byte (the base reads nothing).
    virtual void constructMessage(common::ByteArrayReader& reader);
    // The name in log lines: the type in decimal unless a kind names itself.
    virtual std::string getMessageName() const;

    // The type byte and the body. InvalidMessageException "The message data cannot be written!"
    // when the writer fails; a body writer's own InvalidMessageException passes unchanged.
    // The bytes may hold private key material: the caller wipes them.
    std::vector<std::uint8_t> toByteArray() const;
    // Takes the type from the first byte and reads the body from the rest.
    // InvalidMessageException "Not enough message data to complete the message" for no bytes,
    // "The message data cannot be read!" when the body reader fails.
    void fromByteArray(std::span<const std::uint8_t> data);

protected:
    int type_;
};

}  // namespace quorlin::agent
