// The future of one client connect: the engine creates it when the socket is open and hands it
// to the protocol side, which completes it once the connection is usable (or records why not).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/SshConnection.h"

namespace quorlin::nio {

class ProtocolEngine;

class ConnectRequestFuture : public common::AbstractRequestFuture {
public:
    ConnectRequestFuture(std::string host, std::int32_t port) : host_(std::move(host)), port_(port) {}
    const std::string& getHost() const { return host_; }
    std::int32_t getPort() const { return port_; }
    std::exception_ptr getLastError() const {
        std::lock_guard<std::mutex> lock(errorLock_);
        return lastError_;
    }
    void setLastError(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(errorLock_);
        lastError_ = std::move(e);
    }
    // Records the connected transport and its connection, then completes with success. The future
    // does not keep them alive (the transport holds the future).
    void connected(std::weak_ptr<ProtocolEngine> transport, std::weak_ptr<common::SshConnection> connection) {
        {
            std::lock_guard<std::mutex> lock(errorLock_);
            transport_ = std::move(transport);
            connection_ = std::move(connection);
        }
        done(true);
    }
    // Records the transport as soon as its socket is registered, so that a caller whose wait ends
    // first can still end it.
    void attach(std::weak_ptr<ProtocolEngine> transport) {
        std::lock_guard<std::mutex> lock(errorLock_);
        transport_ = std::move(transport);
    }
    // The transport once its socket is registered (also when the connect failed), or null.
    std::shared_ptr<ProtocolEngine> getTransport() const {
        std::lock_guard<std::mutex> lock(errorLock_);
        return transport_.lock();
    }
    std::shared_ptr<common::SshConnection> getConnection() const {
        std::lock_guard<std::mutex> lock(errorLock_);
        return connection_.lock();
    }

private:
    std::string host_;
    std::int32_t port_;
    mutable std::mutex errorLock_;
    std::exception_ptr lastError_;
    std::weak_ptr<ProtocolEngine> transport_;
    std::weak_ptr<common::SshConnection> connection_;
};

}  // namespace quorlin::nio
