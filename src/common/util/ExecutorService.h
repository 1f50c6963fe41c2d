// A cached pool of named worker threads: a submitted runnable goes to an idle worker or to a new
// thread; a worker that stays idle for the keep-alive time ends. The process-wide pool that the
// SSH contexts share is shut down through the shutdown hooks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::common {

class ExecutorService {
public:
    // The end of one run of a submitted runnable.
    class RunHandle {
    public:
        // Blocks until the run has ended; ExecutionException (with the run's error as cause) when
        // the runnable failed.
        void wait();
        // Waits at most the time; true when the run has ended (its failure is not raised here).
        bool waitFor(std::chrono::milliseconds timeout);
        bool isDone() const;

    private:
        friend class ExecutorService;
        void finish(std::exception_ptr error);
        mutable std::mutex lock_;
        std::condition_variable cond_;
        bool done_ = false;
        std::exception_ptr error_;
    };

    explicit ExecutorService(std::string threadNamePrefix,
                             std::chrono::milliseconds keepAlive = std::chrono::seconds(60));
    // Shuts down and waits for every worker.
    ~ExecutorService();
    ExecutorService(const ExecutorService&) = delete;
    ExecutorService& operator=(const ExecutorService&) = delete;

    // RejectedExecutionException once the executor has been shut down, or when it needs a new
    // thread and cannot start one (the cause says why); a refused runnable is not kept.
    std::shared_ptr<RunHandle> submit(std::function<void()> task);
    // Refuses new submissions; runnables already submitted still run, then the workers end.
    void shutdown();
    bool isShutdown() const;
    // Waits until every worker (other than the calling one) has ended; false on time-out.
    bool awaitTermination(std::chrono::milliseconds timeout);
    // Live worker threads.
    std::size_t threadCount() const;

    // The process-wide pool of the SSH contexts, created on the first call with a shutdown hook.
    static ExecutorService& shared();

private:
    struct Job {
        std::function<void()> task;
        std::shared_ptr<RunHandle> handle;
    };
    void workerLoop(std::uint64_t id);
    void reapLocked(std::vector<std::thread>& out);

    const std::string prefix_;
    const std::chrono::milliseconds keepAlive_;
    mutable std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<Job> queue_;
    std::map<std::uint64_t, std::thread> threads_;
    std::map<std::thread::id, std::uint64_t> ids_;
    std::vector<std::thread> finished_;
    std::size_t idle_ = 0;
    std::uint64_t nextId_ = 1;
    bool shutdown_ = false;
};

}  // namespace quorlin::common
