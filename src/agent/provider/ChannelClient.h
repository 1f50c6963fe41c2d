// The agent client over a connected, blocking socket channel of the engine's socket layer; the
// client owns the channel and closes it.
#pragma once

#include <memory>
#include <string>

#include "nio/Channels.h"

namespace quorlin::agent {

class SshAgentClient;

// Construction performs the client's first key listing; when it fails the channel is closed.
std::unique_ptr<SshAgentClient> clientOverChannel(const std::string& application,
                                                  std::shared_ptr<nio::SocketChannel> channel);

}  // namespace quorlin::agent
