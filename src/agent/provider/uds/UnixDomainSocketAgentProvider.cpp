/*
 * Connects to an agent at a Unix-domain socket path and hands the channel to clientOverChannel.
 * Only the socket type is checked here; the path goes to the socket layer as given.
 */
#include "agent/provider/uds/UnixDomainSocketAgentProvider.h"

#include "agent/client/SshAgentClient.h"
#include "agent/provider/ChannelClient.h"

namespace quorlin::agent {

std::unique_ptr<SshAgentClient> UnixDomainSocketAgentProvider::client(const std::string& application,
                                                                      const std::string& location,
                                                                      AgentSocketType type) {
    if (type != AgentSocketType::UNIX_DOMAIN) return nullptr;
    auto channel = nio::SocketChannel::open();
    // The timeout covers connecting only; clientOverChannel sets a separate one for reads and
    // writes.
    channel->connectUnix(location, CONNECT_TIMEOUT_MS);
    return clientOverChannel(application, std::move(channel));
}

}  // namespace quorlin::agent
