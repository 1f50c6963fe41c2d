#include "common/ssh/IdleStateManager.h"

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
    listeners_[listener.get()] = Entry{listener, now()};
}

void IdleStateManager::reset(IdleStateListener* listener) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = listeners_.find(listener);
    if (it != listeners_.end()) it->second.since = now();
}

void IdleStateManager::remove(IdleStateListener* listener) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (inPass_) return;  // only the pass thread can get here during a pass
    listeners_.erase(listener);
}

bool IdleStateManager::isTracked(IdleStateListener* listener) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return listeners_.count(listener) != 0;
}

bool IdleStateManager::isReady() const { return (now() - lastPass_.load()) / 1000 >= period_; }

void IdleStateManager::service() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    lastPass_.store(now());
    inPass_ = true;
    struct EndPass {
        bool& flag;
        ~EndPass() { flag = false; }
    } endPass{inPass_};
    const auto threshold = static_cast<std::int32_t>(static_cast<std::uint32_t>(period_) * static_cast<std::uint32_t>(count_));
    std::vector<IdleStateListener*> keys;
    keys.reserve(listeners_.size());
    for (auto& [k, e] : listeners_) keys.push_back(k);
    for (IdleStateListener* key : keys) {
        auto it = listeners_.find(key);
        if (it == listeners_.end()) continue;
        const std::int64_t quiet = (now() - it->second.since) / 1000;
        if (quiet < threshold) continue;
        std::shared_ptr<IdleStateListener> listener = it->second.listener;  // kept alive during the call
        if (listener->idle()) listeners_.erase(key);
    }
}

}  // namespace quorlin::common
