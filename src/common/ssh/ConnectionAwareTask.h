// A queued task bound to a connection: while it runs, its connection is the running thread's
// current connection; when it has run, it completes itself as a future.
#pragma once

#include <exception>
#include <memory>

#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/SshConnection.h"

namespace quorlin::common {

class ConnectionAwareTask : public AbstractRequestFuture {
public:
    // IllegalArgumentException for a null connection.
    explicit ConnectionAwareTask(std::shared_ptr<SshConnection> connection);

    // Runs the task once; errors of doTask are logged and complete the future unsuccessfully.
    // When the connection cannot be bound, the future completes unsuccessfully with that error as
    // the failure, and the error passes on to the caller.
    virtual void run();
    const std::shared_ptr<SshConnection>& getConnection() const { return connection_; }
    // The error the task raised, or null.
    std::exception_ptr getFailure() const { return failure_; }

protected:
    virtual void doTask() = 0;

    std::shared_ptr<SshConnection> connection_;
    std::exception_ptr failure_;
};

}  // namespace quorlin::common
