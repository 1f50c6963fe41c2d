// The agent over a Unix-domain stream socket at a file-system path (what SSH_AUTH_SOCK names).
#pragma once

#include "agent/provider/AgentProvider.h"

namespace quorlin::agent {

class UnixDomainSocketAgentProvider : public AgentProvider {
public:
    // Null unless the type is UNIX_DOMAIN; the socket layer's I/O error when nothing listens at
    // the path.
    std::unique_ptr<SshAgentClient> client(const std::string& application, const std::string& location,
                                           AgentSocketType type) override;
};

}  // namespace quorlin::agent
