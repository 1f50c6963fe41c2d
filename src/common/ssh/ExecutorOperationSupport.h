// The base of every owner of ordered task queues. Each queue (identified by an id from
// ExecutorOperationQueues) has one worker that runs its tasks strictly one at a time and in the
// order they were added, on the executor of the owner's context; a queue without tasks holds no
// thread. Different queues run in parallel.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/Context.h"

namespace quorlin::common {

class ExecutorOperationSupport {
public:
    // The four queues every owner has ("ExecutorOperationSupport.in", ".out", ".events",
    // ".callbacks"), registered together on first use.
    static int inQueue();
    static int outQueue();
    static int eventsQueue();
    static int callbacksQueue();

    explicit ExecutorOperationSupport(std::string name);
    virtual ~ExecutorOperationSupport();
    ExecutorOperationSupport(const ExecutorOperationSupport&) = delete;
    ExecutorOperationSupport& operator=(const ExecutorOperationSupport&) = delete;

    // The context whose executor runs this owner's queues.
    virtual Context& getContext() = 0;

    // Appends the task to the queue and makes sure a worker runs it; returns at once. When the
    // executor refuses to start the worker, its error passes to the caller, the task stays queued
    // and the next addTask on that queue tries to start the worker again.
    void addTask(int queue, std::shared_ptr<ConnectionAwareTask> task);
    // Winds the queues down once and queues the final task on the events queue.
    void cleanupOperations(std::shared_ptr<ConnectionAwareTask> finalTask);

    const std::string& getName() const { return name_; }

    class OperationTask;

private:
    friend class OperationTask;
    std::shared_ptr<OperationTask> workerFor(int queue);

    const std::string name_;
    std::mutex workersLock_;
    std::map<int, std::shared_ptr<OperationTask>> workers_;
    std::atomic<bool> cleanupStarted_{false};
};

}  // namespace quorlin::common
