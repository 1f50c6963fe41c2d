/*
 * Runs submitted functions on worker threads and reports the end of each run through a shared
 * handle. A submission queues a job, then either wakes an idle worker or starts a new thread; the
 * worker takes jobs from the front of the queue, runs each without the lock and finishes its
 * handle. One mutex guards the queue, the idle count and the thread tables. A worker cannot join
 * itself, so on ending it parks its thread object in a list that a later submission or termination
 * wait empties and joins.
 */
#include "common/util/ExecutorService.h"

#include "common/util/Exceptions.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/Threads.h"

namespace quorlin::common {

// The result is stored under the lock and announced after it, so a woken waiter need not block on
// a mutex still held here.
void ExecutorService::RunHandle::finish(std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> g(lock_);
        done_ = true;
        error_ = std::move(error);
    }
    cond_.notify_all();
}

void ExecutorService::RunHandle::wait() {
    std::unique_lock<std::mutex> g(lock_);
    cond_.wait(g, [&] { return done_; });
    // The error stays stored, so each further call raises it again in a new ExecutionException.
    if (error_) throw ExecutionException(error_);
}

bool ExecutorService::RunHandle::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(lock_);
    return cond_.wait_for(g, timeout, [&] { return done_; });
}

bool ExecutorService::RunHandle::isDone() const {
    std::lock_guard<std::mutex> g(lock_);
    return done_;
}

ExecutorService::ExecutorService(std::string threadNamePrefix, std::chrono::milliseconds keepAlive)
    : prefix_(std::move(threadNamePrefix)), keepAlive_(keepAlive) {}

ExecutorService::~ExecutorService() {
    // Must come before the wait, since otherwise idle workers would hold it up for their whole
    // keep-alive time.
    shutdown();
    awaitTermination(std::chrono::hours(24));
}

std::shared_ptr<ExecutorService::RunHandle> ExecutorService::submit(std::function<void()> task) {
    auto handle = std::make_shared<RunHandle>();
    std::vector<std::thread> reaped;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (shutdown_) throw RejectedExecutionException("The executor has been shut down");
        reapLocked(reaped);
        queue_.push_back(Job{std::move(task), handle});
        // The queue already includes the new job, and a notified worker counts as idle until it
        // wakes. With one idle worker, a first job gives 1 >= 1 and wakes it; a second one
        // arriving before it wakes gives 1 >= 2, so a thread is started.
        if (idle_ >= queue_.size()) {
            work_.notify_one();
        } else {
            std::uint64_t id = nextId_;
            std::thread t;
            try {
                // The new worker first blocks on the lock held here, so its table entries exist
                // before it can look for them.
                t = Threads::start(prefix_ + "-" + std::to_string(id), [this, id] { workerLoop(id); });
            } catch (...) {
                // Refused: nothing of it may stay queued, or it would run later beside whatever
                // the caller does instead (an ordered queue starts its worker again, for one).
                queue_.pop_back();
                throw RejectedExecutionException("Cannot start a worker thread", std::current_exception());
            }
            ++nextId_;
            ids_[t.get_id()] = id;
            threads_[id] = std::move(t);
        }
    }
    for (auto& t : reaped) t.join();
    return handle;
}

void ExecutorService::workerLoop(std::uint64_t id) {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        if (queue_.empty() && !shutdown_) {
            ++idle_;
            // On time-out the condition is checked once more, so a job that arrives at the last
            // moment is still taken.
            bool woken = work_.wait_for(g, keepAlive_, [&] { return !queue_.empty() || shutdown_; });
            --idle_;
            if (!woken) break;  // idle for the keep-alive time
        }
        if (queue_.empty()) break;  // shut down and nothing left
        Job job = std::move(queue_.front());
        queue_.pop_front();
        g.unlock();
        std::exception_ptr error;
        try {
            job.task();
        } catch (...) {
            error = std::current_exception();
        }
        // Drops whatever the function captured before the handle reports the end, so a waiter does
        // not resume while the job still holds those objects.
        job.task = nullptr;
        job.handle->finish(error);
        job.handle.reset();
        g.lock();
    }
    auto it = threads_.find(id);
    if (it != threads_.end()) {
        finished_.push_back(std::move(it->second));
        threads_.erase(it);
    }
    ids_.erase(std::this_thread::get_id());
    ended_.notify_all();
}

void ExecutorService::reapLocked(std::vector<std::thread>& out) {
    for (auto& t : finished_) out.push_back(std::move(t));
    finished_.clear();
}

void ExecutorService::shutdown() {
    std::lock_guard<std::mutex> g(lock_);
    shutdown_ = true;
    work_.notify_all();
}

bool ExecutorService::isShutdown() const {
    std::lock_guard<std::mutex> g(lock_);
    return shutdown_;
}

bool ExecutorService::awaitTermination(std::chrono::milliseconds timeout) {
    std::vector<std::thread> reaped;
    bool ended;
    {
        std::unique_lock<std::mutex> g(lock_);
        // This is 1 when a worker of this pool calls and 0 otherwise, so a worker does not wait
        // for its own end.
        const std::size_t self = ids_.count(std::this_thread::get_id());
        ended = ended_.wait_for(g, timeout, [&] { return threads_.size() <= self; });
        reapLocked(reaped);
    }
    for (auto& t : reaped) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    return ended;
}

std::size_t ExecutorService::threadCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return threads_.size();
}

ExecutorService& ExecutorService::shared() {
    // Never destroyed: exit hooks and late tasks may still reach it; the hook ends its threads.
    static ExecutorService* instance = [] {
        auto* created = new ExecutorService("ssh-executor");
        ShutdownHooks::add("ExecutorService", [created] {
            // Queued jobs still run, but the hook waits only five seconds for the workers to end.
            created->shutdown();
            created->awaitTermination(std::chrono::seconds(5));
        });
        return created;
    }();
    return *instance;
}

}  // namespace quorlin::common
