// How an agent location is reached.
#pragma once

#include <array>

namespace quorlin::agent {

enum class AgentSocketType {
    TCPIP,               // host, colon and port
    UNIX_DOMAIN,         // the path of a Unix-domain stream socket
    WINDOWS_NAMED_PIPE,  // the name of a Windows named pipe; no transport serves it here
};

// The three socket types in the order of their ordinals.
inline constexpr std::array<AgentSocketType, 3> agentSocketTypes() {
    return {AgentSocketType::TCPIP, AgentSocketType::UNIX_DOMAIN, AgentSocketType::WINDOWS_NAMED_PIPE};
}

}  // namespace quorlin::agent
