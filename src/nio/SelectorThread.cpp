/*
 * Runs one selector on a thread of its own and serves the channels registered with it. Other
 * threads queue registrations and operations and wake the selector; the loop works through both
 * queues and passes ready keys to the SelectorThreadImpl. Registrations are queued under
 * threadLock_ and then registrationLock_, operations under operationLock_, and the end is
 * announced under shutdownMonitor_. The selector is opened by create, before start launches the
 * thread. Once running_ is false, the exit sequence hands queued registrations to the pool, closes
 * channels and selector, and wakes whoever waits in shutdown.
 */
#include "nio/SelectorThread.h"

#include <chrono>
#include <cstdio>

#include "common/logger/Log.h"
#include "common/util/Exceptions.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "common/util/Threads.h"
#include "nio/SelectorThreadPool.h"

namespace quorlin::nio {

using common::Log;

namespace {

// An unset property counts as false.
bool booleanProperty(const char* name) {
    auto v = common::SystemProperties::get(name);
    return v && common::text::equalsIgnoreCase(*v, "true");
}

// The steady clock does not follow changes of the system time, so differences between two readings
// are reliable; a single reading means nothing as a date.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::shared_ptr<SelectorThread> SelectorThread::create(std::weak_ptr<SelectorThreadPool> pool,
                                                       std::shared_ptr<SelectorThreadImpl> impl, bool permanent,
                                                       int maxChannels, int id, int idlePeriod, int idleEvents) {
    std::shared_ptr<SelectorThread> t(
        new SelectorThread(std::move(pool), std::move(impl), permanent, maxChannels, id, idlePeriod, idleEvents));
    // Opened before the object is handed out, because registering a channel or queueing an
    // operation wakes the selector, and both may happen before start.
    t->openSelector();
    return t;
}

SelectorThread::SelectorThread(std::weak_ptr<SelectorThreadPool> pool, std::shared_ptr<SelectorThreadImpl> impl,
                               bool permanent, int maxChannels, int id, int idlePeriod, int idleEvents)
    : impl_(std::move(impl)),
      pool_(std::move(pool)),
      id_(id),
      permanent_(permanent),
      maxChannels_(maxChannels),
      idlePeriod_(idlePeriod),
      idleEvents_(idleEvents) {
    // Reads the member, since the parameter of nearly the same name has been moved from by now.
    name_ = impl_->getName() + "-" + std::to_string(id_);
    idleStates_ = std::make_unique<common::IdleStateManager>(idlePeriod, idleEvents);
}

SelectorThread::~SelectorThread() {
    if (thread_.joinable()) {
        // The thread holds a reference to this object, so the last one may be dropped on that very
        // thread. A thread cannot join itself and is detached there instead.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void SelectorThread::start() {
    auto self = shared_from_this();
    try {
        // The captured reference keeps the object alive until run returns, even if the pool has
        // let go of it.
        thread_ = common::Threads::start(name_, [self] { self->run(); });
    } catch (...) {
        // No thread: the selector's descriptors go now, and a shutdown has nothing to wait for.
        common::swallowErrors("closing an unstarted selector", [this] { selector_->close(); });
        std::lock_guard<std::mutex> lock(shutdownMonitor_);
        running_ = false;
        ended_ = true;
        throw;
    }
}

// Returns at once on the selector thread itself, where a join could never finish.
void SelectorThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SelectorThread::hasEnded() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(shutdownMonitor_));
    return ended_;
}

// Queues the channel; the key is made later by performPendingRegistrations on the selector thread.
// A result of true therefore means that the request was taken, not that the channel is registered.
bool SelectorThread::registerChannel(const std::shared_ptr<SelectableChannel>& channel, int ops,
                                     std::shared_ptr<KeyAttachment> listener, bool /*flag*/) {
    // Held from the test of ending_ until the request is queued. Otherwise exitSequence could
    // collect the leftovers in between, and this request would stay in a queue that nobody reads
    // again.
    std::unique_lock<std::mutex> lock(threadLock_);
    if (ending_) {
        // Released first, so that this thread's lock is not held during the call into the pool.
        lock.unlock();
        handOn({Registration{channel, std::move(listener), ops}});
        return true;
    }
    if (Log::isTraceEnabled()) Log::trace("Adding registration request to queue");
    {
        std::lock_guard<std::recursive_mutex> rlock(registrationLock_);
        registrations_.push_back(Registration{channel, std::move(listener), ops});
    }
    // Cuts short a select that could otherwise wait up to a second.
    selector()->wakeup();
    return true;
}

void SelectorThread::addSelectorOperation(std::function<void()> op) {
    {
        std::lock_guard<std::mutex> lock(operationLock_);
        // A dropped operation goes with the parameter, outside the lock: what it releases may
        // queue more.
        if (operationsClosed_) return;
        operations_.push_back(std::move(op));
        // Changed together with the queue under the lock, which lets performPendingOperations
        // return without locking while the flag is clear.
        operationsPending_ = true;
    }
    selector()->wakeup();
}

// Queued registrations count as well, so a burst of them shows before the thread has reached them:
// 3 keys and 2 queued requests give 5.
int SelectorThread::getThreadLoad() {
    std::lock_guard<std::mutex> lock(threadLock_);
    std::lock_guard<std::recursive_mutex> rlock(registrationLock_);
    return static_cast<int>(selector()->keyCount() + registrations_.size());
}

void SelectorThread::flagShutdown() {
    // Cleared before the wakeup, so that the loop sees the new value when its select returns. On
    // the selector thread no select is in progress and no wakeup is needed.
    running_ = false;
    if (!isSelectorThread()) selector()->wakeup();
}

// Asks the thread to stop and waits for a limited time. Called on the selector thread it only sets
// the flag, since the thread would be waiting for its own end.
void SelectorThread::shutdown() {
    if (isSelectorThread()) {
        flagShutdown();
        return;
    }
    {
        std::unique_lock<std::mutex> lock(shutdownMonitor_);
        if (Log::isTraceEnabled()) Log::trace("Waiting for " + name_ + " to shutdown");
        flagShutdown();
        // The predicate is tested before the wait begins, so an end that has already been
        // announced is not missed.
        shutdownCv_.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs), [this] { return ended_; });
        if (Log::isTraceEnabled()) Log::trace(name_ + " has shutdown");
        // After a timeout the thread is left to finish by itself; a join here would wait without
        // limit.
        if (!ended_) return;
    }
    join();
}

bool SelectorThread::performPendingOperations() {
    if (!operationsPending_.load()) return false;
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(operationLock_);
        if (operations_.empty()) return false;
        // The batch is taken out and run without the lock, so an operation may queue another one,
        // which then waits for the next call.
        batch.swap(operations_);
        operationsPending_ = false;
    }
    for (auto& op : batch) {
        // Caught for each operation, so that one failure does not stop those behind it.
        try {
            op();
        } catch (...) {
            Log::error("Consumed exception in pending operation", std::current_exception());
        }
    }
    return true;
}

bool SelectorThread::performPendingRegistrations() {
    {
        std::lock_guard<std::recursive_mutex> rlock(registrationLock_);
        if (registrations_.empty()) return false;
    }
    std::lock_guard<std::recursive_mutex> rlock(registrationLock_);
    auto self = shared_from_this();
    while (!registrations_.empty()) {
        // Taken off the queue before it is processed, so a request that fails is not tried again.
        Registration r = std::move(registrations_.front());
        registrations_.pop_front();
        if (Log::isTraceEnabled()) Log::trace("Registering channel with interested ops " + std::to_string(r.ops));
        // The channel may have been closed while its request waited.
        if (!r.channel->isOpen()) {
            if (Log::isTraceEnabled()) Log::trace("Cannot register channel because it is closed!");
            continue;
        }
        std::shared_ptr<SelectionKey> key;
        try {
            if (Log::isTraceEnabled()) Log::trace("Channel is open");
            key = selector_->registerChannel(r.channel, r.ops, r.listener);
            if (Log::isTraceEnabled()) Log::trace("Channel is registered");
            // The listener is already the key's attachment; this extra call goes only to listeners
            // that ask for it, and it runs on the selector thread.
            if (auto* l = dynamic_cast<SelectorRegistrationListener*>(r.listener.get())) {
                l->registrationCompleted(r.channel, key, self);
            }
            if (Log::isTraceEnabled()) Log::trace("Registration complete");
        } catch (const common::IOException&) {
            if (Log::isTraceEnabled()) Log::trace("Failed to register channel as it is closed");
        } catch (...) {
            // Any other failure (memory running out) would leave the channel registered with
            // nobody serving it: it is closed, and its handler told.
            Log::error("Failed to register a channel", std::current_exception());
            // The key is null if the registration itself failed, and set if the listener threw
            // afterwards.
            if (key) key->cancel();
            if (auto* closable = dynamic_cast<SelectorClosable*>(r.listener.get()))
                common::swallowErrors("closing a channel", [&] { closable->closedBySelector(); });
            common::swallowErrors("closing a channel", [&] { r.channel->close(); });
        }
    }
    return true;
}

// The first call just opens a selector. A later call replaces it: valid keys are registered with
// the new one under the same interest ops and attachment, and the old keys are cancelled.
void SelectorThread::openSelector() {
    if (!selector_) {
        auto first = Selector::open();
        std::lock_guard<std::mutex> lock(selectorMutex_);
        selector_ = first;
        return;
    }
    auto old = selector_;
    auto keys = old->keys();
    if (Log::isTraceEnabled()) {
        Log::trace("Opening new selector and transferring " + std::to_string(keys.size()) + " keys");
    }
    auto fresh = Selector::open();
    for (auto& key : keys) {
        if (key->isValid()) {
            auto attachment = key->attachment();
            auto nk = fresh->registerChannel(key->channel(), key->interestOps(), attachment);
            // An attachment that remembers its key must get the new one, as the old key is
            // cancelled next.
            if (auto* aware = dynamic_cast<SelectionKeyAware*>(attachment.get())) aware->setSelectionKey(nk);
        }
        key->cancel();
    }
    {
        std::lock_guard<std::mutex> lock(selectorMutex_);
        selector_ = fresh;
    }
    try {
        // Gives the old selector a last pass over its cancelled keys. A failure does not matter,
        // as it is closed right after.
        old->select(0);
    } catch (...) {
    }
    old->close();
}

void SelectorThread::closeAllChannels() {
    if (Log::isTraceEnabled()) Log::trace(name_ + " closing all channels");
    for (auto& key : selector()->keys()) {
        auto attachment = key->attachment();
        if (auto* closable = dynamic_cast<SelectorClosable*>(attachment.get())) {
            // The handler is told before its channel is closed, and an exception from it does not
            // keep the remaining channels open.
            common::swallowErrors("closing a channel", [&] { closable->closedBySelector(); });
        }
        {
            auto& ch = key->channel();
            ch->close();
        }
        key->cancel();
    }
}

void SelectorThread::run() {
    threadId_ = std::this_thread::get_id();
    if (Log::isTraceEnabled()) {
        Log::trace(std::string("Starting ") + (permanent_ ? "permanent " : "temporary ") + impl_->getName() +
                   " thread id=" + std::to_string(id_));
    }
    try {
        loop();
    } catch (...) {
        common::reportSwallowed("selector thread", std::current_exception());
    }
    // Reached whether the loop returned or threw, so waiters are woken in both cases.
    exitSequence();
}

void SelectorThread::loop() {
    std::int64_t lastRebuild = nowMs();
    // Both properties are read once per thread. The simulation has an effect only when the
    // workaround is on as well.
    const bool simulate = booleanProperty("mirvane.simulateEpollBug");
    const bool workaround = booleanProperty("mirvane.workaroundEpollBug");
    int emptySelects = 0;
    while (running_.load()) {
        try {
            performPendingOperations();
            int n = 0;
            try {
                if (workaround) {
                    std::int64_t before = nowMs();
                    n = selector_->select(1000);
                    // An empty select that took less than 100 of its 1000 ms is counted as a sign
                    // of a spinning selector; a longer wait or a ready key sets the count back to
                    // 0.
                    if (n == 0 && nowMs() - before < 100) {
                        if (++emptySelects >= 11) {
                            openSelector();
                            continue;
                        }
                    } else {
                        emptySelects = 0;
                    }
                    if (simulate && nowMs() - lastRebuild > 60000) {
                        openSelector();
                        lastRebuild = nowMs();
                        continue;
                    }
                } else {
                    n = selector_->select(1000);
                }
            } catch (...) {
                // With the selector still open the next pass tries again. Once it is closed
                // nothing can be served, so the loop ends and run goes on to the exit sequence.
                if (selector_->isOpen()) continue;
                common::reportSwallowed("selector", std::current_exception());
                if (Log::isTraceEnabled()) Log::trace("Failed to select", std::current_exception());
                return;
            }
            // The one-second limit on select gives this check a regular turn even when no channel
            // is active.
            if (idleStates_->isReady()) idleStates_->service();
            // Picks up what was queued during the select, ahead of new registrations and ready
            // keys.
            performPendingOperations();
            performPendingRegistrations();
            // Keys can remain selected from an earlier pass that an exception cut short, so a
            // select result of 0 alone does not prove that there is nothing to serve.
            if (n != 0 || selector_->selectedCount() != 0) {
                while (auto key = selector_->takeSelected()) {
                    // Handling an earlier key may have cancelled this one.
                    if (key->isValid()) {
                        if (Log::isTraceEnabled()) Log::trace("Selected key");
                        impl_->processSelectionKey(key, *this);
                    } else if (Log::isTraceEnabled()) {
                        Log::trace("Selector is not valid");
                    }
                }
            } else {
                // The lock keeps the queue unchanged while a temporary thread decides to end. A
                // request that comes in afterwards is not lost: exitSequence collects it.
                std::lock_guard<std::recursive_mutex> rlock(registrationLock_);
                if (selector_->keyCount() == 0 && registrations_.empty() && !permanent_) flagShutdown();
            }
        } catch (...) {
            Log::error("Selector thread encountered an error", std::current_exception());
        }
    }
}

void SelectorThread::handOn(std::vector<Registration> registrations) {
    auto pool = pool_.lock();
    for (auto& r : registrations) {
        if (pool) {
            pool->handOn(r);
        } else {
            // With the pool gone no other thread can take the channel, so it is closed rather than
            // left open unserved.
            r.channel->close();
        }
    }
}

void SelectorThread::exitSequence() {
    try {
        if (Log::isTraceEnabled()) {
            Log::trace(std::string("Shutting down ") + (permanent_ ? "permanent " : "temporary ") + impl_->getName() +
                       " thread id=" + std::to_string(id_));
        }
        // From here on registrations go to another thread; those queued meanwhile follow them.
        std::vector<Registration> leftover;
        {
            std::lock_guard<std::mutex> lock(threadLock_);
            // The flag is set and the queue emptied under both locks, taken in the same order as
            // in registerChannel. Each request therefore ends up either among the leftovers or
            // handed on by registerChannel itself.
            ending_ = true;
            std::lock_guard<std::recursive_mutex> rlock(registrationLock_);
            leftover.assign(std::make_move_iterator(registrations_.begin()), std::make_move_iterator(registrations_.end()));
            registrations_.clear();
        }
        // Comes before the hand-over: a pool that still listed this thread could give the
        // leftovers back to it.
        if (auto pool = pool_.lock()) pool->removeThread(shared_from_this());
        handOn(std::move(leftover));
        closeAllChannels();
        if (Log::isTraceEnabled()) Log::trace(impl_->getName() + " performing final select to cancel all keys");
        try {
            selector_->select(0);
            if (Log::isTraceEnabled()) Log::trace(impl_->getName() + " completed final select");
        } catch (...) {
            if (Log::isTraceEnabled()) Log::trace(impl_->getName() + " exception occured in final select", std::current_exception());
        }
    } catch (...) {
        common::reportSwallowed("selector thread exit", std::current_exception());
    }
    // Outside the try block, so the selector is closed even if an earlier step failed.
    selector_->close();
    // Operations still queued will never run; they are released now, outside the lock.
    std::vector<std::function<void()>> unrun;
    {
        std::lock_guard<std::mutex> lock(operationLock_);
        // Set in the same locked section as the swap, so no operation can slip into the queue
        // after it was emptied.
        operationsClosed_ = true;
        operationsPending_ = false;
        unrun.swap(operations_);
    }
    unrun.clear();
    std::lock_guard<std::mutex> lock(shutdownMonitor_);
    // Announced last: whoever sees it can rely on the selector being closed and no operation being
    // left to run.
    ended_ = true;
    shutdownCv_.notify_all();
}

}  // namespace quorlin::nio
