#include "common/ssh/ConnectionAwareTask.h"

#include "common/logger/Log.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

ConnectionAwareTask::ConnectionAwareTask(std::shared_ptr<SshConnection> connection)
    : connection_(std::move(connection)) {
    if (!connection_) throw IllegalArgumentException();
}

void ConnectionAwareTask::run() {
    SshConnectionManager& manager = connection_->getConnectionManager();
    struct Unbind {
        SshConnectionManager& m;
        ~Unbind() {
            swallowErrors("ConnectionAwareTask", [&] { m.clearConnection(); });
        }
    };
    Unbind unbind{manager};  // also when the binding itself fails halfway
    try {
        manager.setupConnection(connection_);
    } catch (...) {
        // The task cannot run without its connection; whoever waits for it learns that it failed.
        failure_ = std::current_exception();
        done(false);
        throw;  // the worker logs it
    }
    try {
        doTask();
        done(!failure_);
    } catch (...) {
        failure_ = std::current_exception();
        Log::error("Connection task failed with an error", failure_);
        done(false);
    }
}

}  // namespace quorlin::common
