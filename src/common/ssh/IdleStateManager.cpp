/*
 * Tracks listeners in a map from address to last activity time, which registering and resetting
 * set to now. The caller polls isReady and then calls service, which does not test the period
 * itself. A pass first collects the due listeners under the lock, then calls each one unlocked,
 * checking its entry again before the call and before erasing it.
 */
#include "common/ssh/IdleStateManager.h"

#include <thread>
#include <utility>
#include <vector>

#include "common/util/DateTime.h"

namespace quorlin::common {

IdleStateManager::IdleStateManager(std::int32_t periodSeconds, std::int32_t count,
                                   std::function<std::int64_t()> clock)
    : period_(periodSeconds), count_(count), clock_(std::move(clock)) {}

std::int64_t IdleStateManager::now() const { return clock_ ? clock_() : datetime::currentTimeMillis(); }

void IdleStateManager::registerListener(const std::shared_ptr<IdleStateListener>& listener) {
    if (!listener) return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Registering again overwrites the entry and so restarts its time. The stored pointer keeps
    // the listener alive, so its address cannot be reused while it is the key.
    listeners_[listener.get()] = Entry{listener, now()};
}

void IdleStateManager::reset(IdleStateListener* listener) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = listeners_.find(listener);
    if (it != listeners_.end()) it->second.since = now();
}

void IdleStateManager::remove(IdleStateListener* listener) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (passThread_ == std::this_thread::get_id()) return;  // from inside a pass: the pass decides
    listeners_.erase(listener);
}

bool IdleStateManager::isTracked(IdleStateListener* listener) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return listeners_.count(listener) != 0;
}

// Division drops part seconds: with a period of 5, 4999 ms gives 4 and is not ready, 5000 ms is.
bool IdleStateManager::isReady() const { return (now() - lastPass_.load()) / 1000 >= period_; }

void IdleStateManager::service() {
    // Listeners are called without the lock: an idle step disconnects, and a transport that closes
    // on another thread removes itself while it holds its own lock.
    const auto threshold =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(period_) * static_cast<std::uint32_t>(count_));
    std::vector<std::pair<IdleStateListener*, std::shared_ptr<IdleStateListener>>> due;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        lastPass_.store(now());
        // With period 10 and count 3 the threshold is 30, so a listener quiet for 29999 ms is left
        // out and one at 30000 ms is due.
        for (auto& [key, entry] : listeners_)
            if ((now() - entry.since) / 1000 >= threshold) due.emplace_back(key, entry.listener);
    }
    struct EndPass {
        IdleStateManager& m;
        explicit EndPass(IdleStateManager& manager) : m(manager) {
            std::lock_guard<std::recursive_mutex> g(m.lock_);
            m.passThread_ = std::this_thread::get_id();
        }
        // Runs also when a listener throws; otherwise later remove calls from this thread would
        // still be ignored.
        ~EndPass() {
            std::lock_guard<std::recursive_mutex> g(m.lock_);
            m.passThread_ = std::thread::id();
        }
    } endPass(*this);
    for (auto& [key, listener] : due) {
        {
            // Removed, replaced or reset by an earlier listener of this pass: not due any more.
            std::lock_guard<std::recursive_mutex> g(lock_);
            auto it = listeners_.find(key);
            if (it == listeners_.end() || it->second.listener != listener) continue;
            if ((now() - it->second.since) / 1000 < threshold) continue;
        }
        if (!listener->idle()) continue;
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Looked up again because the entry may have changed while idle ran. A reset made inside
        // the callback does not keep the listener once it has answered true.
        auto it = listeners_.find(key);
        if (it != listeners_.end() && it->second.listener == listener) listeners_.erase(it);
    }
}

}  // namespace quorlin::common
