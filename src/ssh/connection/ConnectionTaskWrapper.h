// A callback run as a task bound to its connection, on one of the connection's ordered queues.
#pragma once

#include <functional>
#include <memory>

#include "common/ssh/ConnectionAwareTask.h"

namespace quorlin::ssh {

class ConnectionTaskWrapper : public common::ConnectionAwareTask {
public:
    ConnectionTaskWrapper(std::shared_ptr<common::SshConnection> connection, std::function<void()> callback)
        : common::ConnectionAwareTask(std::move(connection)), callback_(std::move(callback)) {}

protected:
    void doTask() override {
        if (callback_) callback_();
    }

private:
    std::function<void()> callback_;
};

}  // namespace quorlin::ssh
