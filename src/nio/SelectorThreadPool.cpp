/*
 * Spreads channels over a changing set of selector threads and replaces permanent ones that end. A
 * channel gets its thread from selectNextThread, which starts another when none has room; an
 * ending thread comes back through removeThread, and registrations it could not carry out go
 * through handOn. threads_ and retired_ are guarded by lock_, which is recursive because these
 * methods call one another with it held. closing_ goes from false to true and is not reset; it is
 * atomic so that an ending thread can read it while shutdown holds lock_.
 */
#include "nio/SelectorThreadPool.h"

#include <chrono>
#include <thread>

#include "common/logger/Log.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"

namespace quorlin::nio {

using common::Log;

std::shared_ptr<SelectorThreadPool> SelectorThreadPool::create(std::shared_ptr<SelectorThreadImpl> impl,
                                                               int permanentThreads, int maxChannels, int idlePeriod,
                                                               int idleEvents) {
    // The shared_ptr must own the pool before the first createThread: until then weak_from_this
    // gives an empty pointer, and the threads would have no pool to report to.
    std::shared_ptr<SelectorThreadPool> pool(
        new SelectorThreadPool(std::move(impl), permanentThreads, maxChannels, idlePeriod, idleEvents));
    if (pool->verbose_ && Log::isDebugEnabled()) {
        Log::debug("Creating " + pool->impl_->getName() + " thread pool with " + std::to_string(permanentThreads) +
                   " permanent threads each with a maximum of " + std::to_string(maxChannels) + " channels");
    }
    try {
        for (int i = 0; i < permanentThreads; ++i) pool->createThread();
    } catch (...) {
        // If the third selector cannot be opened, two threads already run; they are stopped before
        // the caller sees the exception.
        pool->shutdown();
        throw;
    }
    return pool;
}

SelectorThreadPool::SelectorThreadPool(std::shared_ptr<SelectorThreadImpl> impl, int permanentThreads, int maxChannels,
                                       int idlePeriod, int idleEvents)
    : impl_(std::move(impl)),
      permanentThreads_(permanentThreads),
      maxChannels_(maxChannels),
      idlePeriod_(idlePeriod),
      idleEvents_(idleEvents),
      verbose_([] {
          // Read once for the life of the pool; a property that is not set counts as false.
          auto v = common::SystemProperties::get("mirvane.verbose");
          return v && common::text::equalsIgnoreCase(*v, "true");
      }()) {}

SelectorThreadPool::~SelectorThreadPool() {
    // Threads still listed are stopped and joined, so none outlives its pool.
    if (!threads_.empty() || !retired_.empty()) shutdown();
}

std::shared_ptr<SelectorThread> SelectorThreadPool::createThread() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    joinRetired();
    int listed = static_cast<int>(threads_.size());
    // Permanence and id follow from the list length at this moment. With permanentThreads_ at 2,
    // calls that find 0 and 1 threads make permanent ones with ids 1 and 2; a call that finds 2
    // makes a temporary one with id 3.
    auto t = SelectorThread::create(weak_from_this(), impl_, permanentThreads_ > listed, maxChannels_, listed + 1,
                                    idlePeriod_, idleEvents_);
    threads_.push_back(t);
    t->start();
    return t;
}

std::shared_ptr<SelectorThread> SelectorThreadPool::selectNextThread() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A pool that is closing takes no new channel: a thread started now would outlive it.
    if (closing_.load()) return nullptr;
    // Free room is the maximum less the load. With a maximum of 10 and loads of 10, 7 and 4, the
    // free values are 0, 3 and 6, so the third thread wins. On a tie the earlier one stays, since
    // the comparison is strict.
    int bestFree = 0;
    std::shared_ptr<SelectorThread> best;
    for (auto& t : threads_) {
        // A thread whose loop has been told to end takes no new channel.
        if (!t->isRunning()) continue;
        int load = t->getThreadLoad();
        int free = t->getMaxChannels() - load;
        if (free == t->getMaxChannels()) {
            if (verbose_ && Log::isDebugEnabled()) Log::debug("An idle thread has been selected id=" + std::to_string(t->getId()));
            return t;
        }
        if (verbose_ && Log::isDebugEnabled()) {
            Log::debug("Thread id " + std::to_string(t->getId()) + " has a current load of " + std::to_string(load) +
                       " channels");
        }
        if (free >= 1 && free > bestFree) {
            bestFree = free;
            best = t;
        }
    }
    if (best) {
        if (verbose_ && Log::isDebugEnabled()) {
            Log::debug("Existing thread id " + std::to_string(best->getId()) + " selected with current load of " +
                       std::to_string(best->getMaxChannels() - bestFree) + " channels");
        }
        return best;
    }
    if (verbose_ && Log::isDebugEnabled()) Log::debug("All threads are at maximum capacity");
    return createThread();
}

void SelectorThreadPool::removeThread(const std::shared_ptr<SelectorThread>& thread) {
    // The flag is read before the lock: a shutdown holds the lock while it waits for us.
    while (!closing_.load()) {
        // A blocking lock would stall here while shutdown, holding lock_, waits for this very
        // thread. Trying every 5 ms lets the loop see closing_ and leave without the lock.
        if (!lock_.try_lock()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(lock_, std::adopt_lock);
        // closing_ may have been set between the loop test and the lock. The thread then stays
        // listed for shutdown to clear.
        if (closing_.load()) return;
        bool found = false;
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (*it == thread) {
                // Erased before createThread counts the list: with two permanent threads and no
                // others, the count is then 1, and 2 > 1 makes the replacement permanent.
                threads_.erase(it);
                found = true;
                break;
            }
        }
        if (!found) return;
        // A thread cannot join itself, so it is kept here until a later joinRetired or shutdown
        // deals with it.
        retired_.push_back(thread);
        if (thread->isPermanent()) {
            try {
                createThread();
                Log::warn("A permanent thread was re-created because {} shutdown", thread->getName());
            } catch (...) {
                Log::error("Failed to create replacement thread", std::current_exception());
            }
        }
        return;
    }
}

void SelectorThreadPool::handOn(const SelectorThread::Registration& registration) {
    if (closing_.load()) {
        if (Log::isDebugEnabled()) Log::debug("Closing a channel registered while its thread pool shuts down");
        registration.channel->close();
        return;
    }
    try {
        auto next = selectNextThread();
        // Null means that the pool began to close after the test above.
        if (!next) {
            registration.channel->close();
            return;
        }
        next->registerChannel(registration.channel, registration.ops, registration.listener, true);
    } catch (...) {
        Log::error("Failed to hand a registration on to another thread", std::current_exception());
        registration.channel->close();
    }
}

void SelectorThreadPool::closeAllChannels() {
    // Set before the snapshot, so later calls to selectNextThread start nothing. One already past
    // its test holds lock_, so the snapshot waits for it and includes its new thread.
    closing_ = true;
    std::vector<std::shared_ptr<SelectorThread>> snapshot;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        snapshot = threads_;
    }
    for (auto& t : snapshot) t->closeAllChannels();
}

void SelectorThreadPool::beginShutdown() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    closing_ = true;  // before the threads end: an ending permanent thread is then not re-created
    for (auto& t : threads_) t->flagShutdown();
    for (auto& t : retired_) t->flagShutdown();
}

void SelectorThreadPool::shutdown() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (Log::isInfoEnabled()) Log::info("Shutting down {} thread pool", impl_->getName());
    // Flagging all threads before the first wait lets them end side by side: three that need 2 s
    // each take about 2 s, not 6.
    beginShutdown();
    for (auto& t : threads_) t->shutdown();
    threads_.clear();
    for (auto& t : retired_) t->shutdown();
    retired_.clear();
}

void SelectorThreadPool::joinRetired() {
    for (auto it = retired_.begin(); it != retired_.end();) {
        // Testing hasEnded first keeps join from waiting on a running thread while lock_ is held;
        // the others stay for a later pass.
        if ((*it)->hasEnded()) {
            (*it)->join();
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::shared_ptr<SelectorThread>> SelectorThreadPool::threads() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return threads_;
}

}  // namespace quorlin::nio
