// The HTTP CONNECT, SOCKS4 and SOCKS5 handshakes, run on a connected channel in blocking mode
// before any SSH traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nio/Channels.h"

namespace quorlin::nio {

class ProtocolContext;

struct ProxyHandshakes {
    // Size of the buffer that holds the HTTP proxy's answer head.
    static constexpr std::size_t kHttpBufferSize = 4096;

    // Each returns the bytes of the tunnel that arrived together with the proxy's answer (only
    // HTTP can have any); they belong to the protocol and are handed to it first.
    static std::vector<std::uint8_t> sendHTTPProxyRequest(SocketChannel& channel, const ProtocolContext& context,
                                                          const std::optional<std::string>& host, int port);
    static void sendSOCKS4ProxyRequest(SocketChannel& channel, const ProtocolContext& context, const std::string& host,
                                       int port);
    static void sendSOCKS5ProxyRequest(SocketChannel& channel, const ProtocolContext& context, const std::string& host,
                                       int port);
    // One byte, 0 to 255.
    static int readByte(SocketChannel& channel);
    // The received bytes (position 0 .. position) end with CR LF CR LF.
    static bool isHTTPResponseComplete(const common::ByteBuffer& buffer);

    // Refuses a port outside 1 to 65535 with IllegalArgumentException ("<what> 112637 is out of
    // range (1 to 65535)"), so that no port is narrowed to 16 bits on its way to a socket or a
    // proxy request.
    static void checkPort(std::int64_t port, const char* what);

    static const char* socks5Reply(int status);
    static const char* socks4Refusal(int code);
};

}  // namespace quorlin::nio
