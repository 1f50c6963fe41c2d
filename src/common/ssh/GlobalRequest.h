// The future of an outgoing SSH global request: its name, the connection it is sent on, and its
// data (the request's own when sending, the reply's once the peer has answered).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/SshConnection.h"

namespace quorlin::common {

class GlobalRequest : public AbstractRequestFuture {
public:
    GlobalRequest(std::string name, std::shared_ptr<SshConnection> connection,
                  std::optional<std::vector<std::uint8_t>> data = std::nullopt)
        : name_(std::move(name)), connection_(std::move(connection)), data_(std::move(data)) {}

    const std::string& getName() const { return name_; }
    const std::shared_ptr<SshConnection>& getConnection() const { return connection_; }
    std::optional<std::vector<std::uint8_t>> getData() const {
        std::lock_guard<std::mutex> g(dataLock_);
        return data_;
    }
    void setData(std::optional<std::vector<std::uint8_t>> data) {
        std::lock_guard<std::mutex> g(dataLock_);
        data_ = std::move(data);
    }
    void complete(bool success) { done(success); }

private:
    const std::string name_;
    const std::shared_ptr<SshConnection> connection_;
    mutable std::mutex dataLock_;
    std::optional<std::vector<std::uint8_t>> data_;
};

}  // namespace quorlin::common
