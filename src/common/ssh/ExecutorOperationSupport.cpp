/*
 * Runs each queue through an OperationTask that is made on first use and kept in the owner's map.
 * Adding a task appends it and, if the worker is idle, submits a run to the executor; that run
 * drains the deque and goes idle once it finds it empty. The running flag changes only under the
 * worker's lock, which ties the two sides together. Winding down submits a job that waits for a
 * running worker, then queues the final task on the events queue.
 */
#include "common/ssh/ExecutorOperationSupport.h"

#include <deque>
#include <vector>

#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/util/ExecutorService.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {
namespace {
struct QueueIds {
    // Members are initialised in the order declared here, so this order decides which id each
    // queue gets.
    int in, out, events, callbacks;
    QueueIds()
        : in(ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.in")),
          out(ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.out")),
          events(ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.events")),
          callbacks(ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.callbacks")) {}
};
const QueueIds& queueIds() {
    // A second QueueIds would throw because its names are already registered; the local static is
    // built once even when several threads arrive together.
    static const QueueIds ids;
    return ids;
}
}  // namespace

int ExecutorOperationSupport::inQueue() { return queueIds().in; }
int ExecutorOperationSupport::outQueue() { return queueIds().out; }
int ExecutorOperationSupport::eventsQueue() { return queueIds().events; }
int ExecutorOperationSupport::callbacksQueue() { return queueIds().callbacks; }

// The worker of one queue of one owner. It keeps a copy of the owner's name, so a run that ends
// after its owner has gone touches nothing of the owner.
class ExecutorOperationSupport::OperationTask : public std::enable_shared_from_this<OperationTask> {
public:
    explicit OperationTask(std::string ownerName) : name_(std::move(ownerName)) {}

    void addTask(ExecutorOperationSupport& owner, std::shared_ptr<ConnectionAwareTask> task) {
        // Held over both the append and the running test. If a run is active, it will find the
        // task before it goes idle; if not, this call starts one. Splitting the two steps could
        // leave a task queued with no run to take it.
        std::lock_guard<std::mutex> g(lock_);
        tasks_.push_back(std::move(task));
        if (running_.load()) return;
        running_.store(true);
        if (Log::isTraceEnabled()) Log::trace("{}: Starting new subsystem task", name_);
        try {
            ExecutorService& executor = owner.getContext().getExecutorService();
            // The captured pointer keeps the worker alive until its run ends, even if the owner is
            // destroyed first. The lock is still held here, so the executor must not run the job
            // inside submit: run takes the same non-recursive lock.
            handle_ = executor.submit([self = shared_from_this()] { self->run(); });
        } catch (...) {
            // Not started: leave the queue idle so that a later task starts the worker.
            running_.store(false);
            throw;
        }
    }

    void run() {
        if (Log::isTraceEnabled()) Log::trace("{}: Operation task is starting", name_);
        executeAllTasks();
        for (;;) {
            if (Log::isTraceEnabled())
                Log::trace("{}: No more tasks, will wait for a few more seconds before completing task", name_);
            {
                // A task added after the last drain but before this lock makes the deque
                // non-empty, so the loop goes round again. One added after the flag is cleared
                // sees false and submits a new run.
                std::lock_guard<std::mutex> g(lock_);
                running_.store(!tasks_.empty());
                if (!running_.load()) break;
            }
            executeAllTasks();
        }
        if (Log::isTraceEnabled()) Log::trace("{}: Operation task has ended", name_);
    }

    void executeAllTasks() {
        for (;;) {
            // The try sits inside the loop so that a task that throws costs only itself; the tasks
            // behind it still run.
            try {
                std::shared_ptr<ConnectionAwareTask> task;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    if (tasks_.empty()) return;
                    // The task leaves the deque before it runs, and the lock is released, so a
                    // running task may add more tasks to its own queue.
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
                if (!task)
                    Log::warn("{}: Unexpected null task in operation queue", name_);
                else
                    task->run();
            } catch (...) {
                Log::error("{}: Caught exception in operation remainingTasks={}", std::current_exception(), name_,
                           remaining());
            }
        }
    }

    void cleanupOperations(ExecutorOperationSupport& owner) {
        std::lock_guard<std::mutex> g(lock_);
        // The flag belongs to the owner, not to this worker, so among all its queues and repeated
        // calls only the first to get here goes on.
        if (owner.cleanupStarted_.exchange(true)) return;
        if (Log::isTraceEnabled()) Log::trace("{}: Submitting clean up operation to executor service", name_);
        ExecutorService& executor = owner.getContext().getExecutorService();
        if (executor.isShutdown()) return;
        // The job below captures copies of the handle and the name, so it needs neither the worker
        // nor the owner when it runs.
        auto handle = handle_;
        try {
            executor.submit([name = name_, handle] {
                if (!handle) return;
                if (Log::isTraceEnabled()) {
                    Log::trace("{}: Cleaning up operations", name);
                    Log::trace("{}: Waiting for operations to complete", name);
                }
                try {
                    handle->wait();
                } catch (...) {
                    return;
                }
                if (Log::isTraceEnabled()) Log::trace("{}: All operations have completed", name);
            });
        } catch (const RejectedExecutionException&) {
            // Shut down meanwhile: nothing to wait for.
        }
    }

    bool isRunning() const { return running_.load(); }

private:
    std::size_t remaining() {
        std::lock_guard<std::mutex> g(lock_);
        return tasks_.size();
    }

    const std::string name_;
    std::mutex lock_;
    std::deque<std::shared_ptr<ConnectionAwareTask>> tasks_;
    std::atomic<bool> running_{false};
    std::shared_ptr<ExecutorService::RunHandle> handle_;
};

ExecutorOperationSupport::ExecutorOperationSupport(std::string name) : name_(std::move(name)) { queueIds(); }

ExecutorOperationSupport::~ExecutorOperationSupport() = default;

std::shared_ptr<ExecutorOperationSupport::OperationTask> ExecutorOperationSupport::workerFor(int queue) {
    std::lock_guard<std::mutex> g(workersLock_);
    auto& slot = workers_[queue];
    if (!slot) slot = std::make_shared<OperationTask>(name_);
    return slot;
}

void ExecutorOperationSupport::addTask(int queue, std::shared_ptr<ConnectionAwareTask> task) {
    workerFor(queue)->addTask(*this, std::move(task));
}

void ExecutorOperationSupport::cleanupOperations(std::shared_ptr<ConnectionAwareTask> finalTask) {
    std::vector<std::shared_ptr<OperationTask>> workers;
    {
        std::lock_guard<std::mutex> g(workersLock_);
        // Copying the workers releases the map's lock before any worker's lock is taken or the
        // executor is called.
        for (auto& [id, w] : workers_) workers.push_back(w);
    }
    for (auto& w : workers)
        if (w->isRunning()) w->cleanupOperations(*this);
    // The final task runs after the events queued before it, but does not wait for the other
    // queues, which may still be working.
    addTask(eventsQueue(), std::move(finalTask));
}

}  // namespace quorlin::common
