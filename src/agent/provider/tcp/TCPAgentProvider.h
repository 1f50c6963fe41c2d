// The agent over TCP: a location of the form host:port, split at its first colon.
#pragma once

#include "agent/provider/AgentProvider.h"

namespace quorlin::agent {

class TCPAgentProvider : public AgentProvider {
public:
    // Null unless the type is TCPIP and the location holds a colon. NumberFormatException for a
    // port that is not a decimal number, IllegalArgumentException for one outside 0 to 65535,
    // the socket layer's I/O errors for a connection that fails.
    std::unique_ptr<SshAgentClient> client(const std::string& application, const std::string& location,
                                           AgentSocketType type) override;
};

}  // namespace quorlin::agent
