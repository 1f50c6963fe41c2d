// The future of one client connect: the engine creates it when the socket is open and hands it
// to the protocol side, which completes it once the connection is usable (or records why not).
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "common/ssh/AbstractRequestFuture.h"

namespace quorlin::nio {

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

private:
    std::string host_;
    std::int32_t port_;
    mutable std::mutex errorLock_;
    std::exception_ptr lastError_;
};

}  // namespace quorlin::nio
