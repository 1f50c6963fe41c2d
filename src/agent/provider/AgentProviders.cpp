// The fixed list of agent transports.
#include "agent/provider/AgentProvider.h"
#include "agent/provider/tcp/TCPAgentProvider.h"
#include "agent/provider/uds/UnixDomainSocketAgentProvider.h"

namespace quorlin::agent {

// Making a transport connects nothing. That happens in client(), which returns null for a socket
// type the transport does not serve, so a caller can try them in turn.
std::vector<std::unique_ptr<AgentProvider>> agentProviders() {
    std::vector<std::unique_ptr<AgentProvider>> providers;
    providers.push_back(std::make_unique<TCPAgentProvider>());
    providers.push_back(std::make_unique<UnixDomainSocketAgentProvider>());
    return providers;
}

}  // namespace quorlin::agent
