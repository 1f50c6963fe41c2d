// The engine's contract with everything registered with a transfer selector thread.
#pragma once

#include <memory>
#include <string>

#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/SshConnection.h"
#include "nio/SelectorThread.h"

namespace quorlin::nio {

class SocketHandler : public KeyAttachment, public SelectorRegistrationListener, public SelectionKeyAware {
public:
    // Queues a task on the handler's ordered queue.
    virtual void addTask(std::shared_ptr<common::ConnectionAwareTask> task) = 0;
    // The connection for which the handler's tasks run.
    virtual std::shared_ptr<common::SshConnection> getConnection() = 0;
    virtual int getInitialOps() = 0;
    virtual std::string getName() = 0;
    virtual std::shared_ptr<SelectorThread> getSelectorThread() = 0;
    // True when the handler is finished and its key is to be cancelled.
    virtual bool processReadEvent() = 0;
    virtual bool processWriteEvent() = 0;
    virtual void setThread(std::shared_ptr<SelectorThread> thread) = 0;
    virtual bool wantsRead() = 0;
    virtual bool wantsWrite() = 0;
};

}  // namespace quorlin::nio
