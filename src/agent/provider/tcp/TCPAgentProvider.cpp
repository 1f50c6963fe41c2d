/*
 * Connects to an agent at a host:port location and hands the channel to clientOverChannel. Null
 * means the location is not for this transport; a location it accepts but cannot use raises an
 * error.
 */
#include "agent/provider/tcp/TCPAgentProvider.h"

#include "agent/client/SshAgentClient.h"
#include "agent/provider/ChannelClient.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::agent {

std::unique_ptr<SshAgentClient> TCPAgentProvider::client(const std::string& application, const std::string& location,
                                                         AgentSocketType type) {
    if (type != AgentSocketType::TCPIP) return nullptr;
    const auto colon = location.find(':');
    if (colon == std::string::npos) return nullptr;
    const std::string host = location.substr(0, colon);
    // "localhost:2222" gives the host "localhost" and port 2222. The port is parsed and checked
    // before a channel is opened, so a bad one costs no socket.
    const std::int32_t port = common::text::parseInt(location.substr(colon + 1));
    if (port < 0 || port > 65535) throw common::IllegalArgumentException("port out of range:" + std::to_string(port));
    auto channel = nio::SocketChannel::open();
    channel->connect(host, port, CONNECT_TIMEOUT_MS);
    return clientOverChannel(application, std::move(channel));
}

}  // namespace quorlin::agent
