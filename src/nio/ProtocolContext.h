// What the engine reads from a protocol context (the base of the SSH contexts) when it opens a
// client connection: the proxy settings and the factories of the connection's two sides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/net/ProxyType.h"

namespace quorlin::nio {

class SocketConnection;
class SocketConnectionFactory;
class ProtocolEngine;
class ConnectRequestFuture;
struct InetSocketAddress;

class ProtocolContext {
public:
    ProtocolContext() = default;
    virtual ~ProtocolContext() = default;

    common::ProxyType getProxyType() const { return proxyType_; }
    void setProxyType(common::ProxyType t) { proxyType_ = t; }
    const std::string& getProxyHostname() const { return proxyHostname_; }
    void setProxyHostname(std::string h) { proxyHostname_ = std::move(h); }
    std::int32_t getProxyPort() const { return proxyPort_; }
    void setProxyPort(std::int32_t p) { proxyPort_ = p; }
    const std::optional<std::string>& getProxyUsername() const { return proxyUsername_; }
    void setProxyUsername(std::optional<std::string> u) { proxyUsername_ = std::move(u); }
    const std::optional<std::string>& getProxyPassword() const { return proxyPassword_; }
    void setProxyPassword(std::optional<std::string> p) { proxyPassword_ = std::move(p); }

    const std::shared_ptr<SocketConnectionFactory>& getSocketConnectionFactory() const { return factory_; }
    void setSocketConnectionFactory(std::shared_ptr<SocketConnectionFactory> f) { factory_ = std::move(f); }

    // The protocol side of a new connection.
    virtual std::shared_ptr<ProtocolEngine> createEngine(const std::shared_ptr<ConnectRequestFuture>& future) = 0;

private:
    common::ProxyType proxyType_ = common::ProxyType::NONE;
    std::string proxyHostname_;
    std::int32_t proxyPort_ = 0;
    std::optional<std::string> proxyUsername_;
    std::optional<std::string> proxyPassword_;
    std::shared_ptr<SocketConnectionFactory> factory_;
};

}  // namespace quorlin::nio
