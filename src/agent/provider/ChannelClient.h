// The agent client over a connected, blocking socket channel of the engine's socket layer; the
// client owns the channel and closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nio/Channels.h"

namespace quorlin::agent {

class SshAgentClient;

// How long one read or write of the agent connection may wait: an agent that stops answering
// ends the operation with SocketTimeoutException "Read timed out" instead of holding it for ever.
constexpr std::int32_t AGENT_IO_TIMEOUT_MS = 30000;

// Construction performs the client's first key listing; when it fails the channel is closed.
std::unique_ptr<SshAgentClient> clientOverChannel(const std::string& application,
                                                  std::shared_ptr<nio::SocketChannel> channel,
                                                  std::int32_t ioTimeoutMs = AGENT_IO_TIMEOUT_MS);

}  // namespace quorlin::agent
