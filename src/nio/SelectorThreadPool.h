// A group of selector threads of one kind sharing one behaviour: permanent threads started at
// once, temporary ones on demand, channels given to the least loaded thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "nio/SelectorThread.h"

namespace quorlin::nio {

class SelectorThreadPool : public std::enable_shared_from_this<SelectorThreadPool> {
public:
    // Creates the pool and starts its permanent threads; IOException when a selector cannot be
    // opened.
    static std::shared_ptr<SelectorThreadPool> create(std::shared_ptr<SelectorThreadImpl> impl, int permanentThreads,
                                                      int maxChannels, int idlePeriod, int idleEvents);
    ~SelectorThreadPool();

    std::shared_ptr<SelectorThread> createThread();
    // An idle thread, else the one with the most free capacity, else a new thread; none once the
    // pool is closing.
    std::shared_ptr<SelectorThread> selectNextThread();
    // Called by an ending thread.
    void removeThread(const std::shared_ptr<SelectorThread>& thread);
    // Registers on another thread what an ending thread could not carry out; closes the
    // channel when the pool itself is closing.
    void handOn(const SelectorThread::Registration& registration);
    void closeAllChannels();
    // Marks the pool closing and asks each of its threads to stop, without waiting for them, so
    // that several pools stop at once; shutdown then waits for them.
    void beginShutdown();
    // Stops every thread (all asked first, then each waited for) and empties the pool.
    void shutdown();

    std::vector<std::shared_ptr<SelectorThread>> threads() const;
    bool isClosing() const { return closing_.load(); }
    const std::shared_ptr<SelectorThreadImpl>& getImpl() const { return impl_; }

private:
    SelectorThreadPool(std::shared_ptr<SelectorThreadImpl> impl, int permanentThreads, int maxChannels,
                       int idlePeriod, int idleEvents);
    void joinRetired();

    std::shared_ptr<SelectorThreadImpl> impl_;
    mutable std::recursive_mutex lock_;
    std::vector<std::shared_ptr<SelectorThread>> threads_;
    std::vector<std::shared_ptr<SelectorThread>> retired_;
    const int permanentThreads_;
    const int maxChannels_;
    const int idlePeriod_;
    const int idleEvents_;
    std::atomic<bool> closing_{false};
    const bool verbose_;
};

}  // namespace quorlin::nio
