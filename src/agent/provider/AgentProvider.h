// An agent transport: turns an agent location into a connected client, or declines it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/provider/AgentSocketType.h"

namespace quorlin::agent {

class SshAgentClient;

class AgentProvider {
public:
    // How long a transport waits for its connection to be accepted.
    static constexpr std::int32_t CONNECT_TIMEOUT_MS = 30000;

    virtual ~AgentProvider() = default;
    // A client connected to the location, or null when this transport does not serve that
    // socket type or location. Connection errors are raised, not turned into null.
    virtual std::unique_ptr<SshAgentClient> client(const std::string& application, const std::string& location,
                                                   AgentSocketType type) = 0;
};

// The transports, made anew for each lookup, in order: TCP, then Unix-domain sockets.
std::vector<std::unique_ptr<AgentProvider>> agentProviders();

}  // namespace quorlin::agent
