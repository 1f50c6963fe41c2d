// Measures how long each listener has been quiet and, in a pass run about once per period, tells
// those quiet for period x count seconds through their idle callback. The callbacks run without
// the manager's lock (a callback may take locks of its own that other threads hold while they
// call in here), and may register, reset or remove listeners of the same manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ssh/IdleStateListener.h"

namespace quorlin::common {

class IdleStateManager {
public:
    // The clock gives milliseconds of the wall clock (replaceable for tests).
    IdleStateManager(std::int32_t periodSeconds, std::int32_t count,
                     std::function<std::int64_t()> clock = nullptr);

    // Starts (or restarts) tracking the listener from now.
    void registerListener(const std::shared_ptr<IdleStateListener>& listener);
    // Restarts the time of a tracked listener; an untracked one is ignored.
    void reset(IdleStateListener* listener);
    // Stops tracking the listener, except from inside a pass on the calling thread (there the
    // callback's answer decides). From another thread it takes effect at once, also during a pass.
    void remove(IdleStateListener* listener);
    bool isTracked(IdleStateListener* listener);
    // True when the whole seconds since the last pass are at least the period.
    bool isReady() const;
    // One pass over the listeners due when it starts; a listener's error ends it and passes to the
    // caller. One pass runs at a time (the selector thread's).
    void service();

private:
    struct Entry {
        std::shared_ptr<IdleStateListener> listener;
        std::int64_t since;
    };
    std::int64_t now() const;

    const std::int32_t period_;
    const std::int32_t count_;
    const std::function<std::int64_t()> clock_;
    std::recursive_mutex lock_;
    std::map<IdleStateListener*, Entry> listeners_;
    std::atomic<std::int64_t> lastPass_{0};
    // The thread running a pass, while one runs.
    std::thread::id passThread_;
};

}  // namespace quorlin::common
