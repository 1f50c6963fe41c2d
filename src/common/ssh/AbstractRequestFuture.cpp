/*
 * Carries one completion from the thread that calls done to the threads that wait and to the
 * registered listeners. Waiters sleep on the condition variable and test the done flag after each
 * wake-up, so a spurious wake-up does not end a wait early.
 */
#include "common/ssh/AbstractRequestFuture.h"

#include <algorithm>
#include <chrono>

#include "common/logger/Log.h"

namespace quorlin::common {

void AbstractRequestFuture::done(bool success) {
    std::vector<std::shared_ptr<RequestFutureListener>> listeners;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Success is stored before done, so a reader without the lock that sees isDone true also
        // sees the matching result.
        success_.store(success, std::memory_order_release);
        done_.store(true, std::memory_order_release);
        // Working on a copy lets a listener call addFutureListener from its callback; one added
        // after this point is called only by a later done.
        listeners = listeners_;
        cond_.notify_all();
    }
    for (auto& l : listeners) {
        try {
            l->completed(*this);
        } catch (...) {
            Log::warn("Caught exception from request future listener", std::current_exception());
        }
    }
}

void AbstractRequestFuture::addFutureListener(std::shared_ptr<RequestFutureListener> listener) {
    std::lock_guard<std::mutex> g(lock_);
    listeners_.push_back(std::move(listener));
}

RequestFuture& AbstractRequestFuture::waitFor(std::int64_t timeoutMillis) {
    using clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    std::unique_lock<std::mutex> g(lock_);
    if (done_.load()) return *this;
    // Beyond a century the difference does not matter, and clock arithmetic stays in range.
    constexpr std::int64_t kLongest = 100LL * 365 * 24 * 3600 * 1000;
    if (timeoutMillis > kLongest) timeoutMillis = kLongest;
    // Any time-out of 0 or less waits one slice; below 0 the deadline would only lie further back.
    if (timeoutMillis < 0) timeoutMillis = 0;
    const auto start = clock::now();
    // The deadline lies 10 ms early: for 100 it is start + 90, so a wake-up at 95 ends the wait.
    // For 0 it is already past, and the first wake-up ends the loop.
    const auto deadline = start + milliseconds(timeoutMillis - 10);
    std::int64_t remaining = timeoutMillis;
    auto previous = start;
    for (;;) {
        cond_.wait_for(g, milliseconds(remaining < 1 ? 10 : std::min<std::int64_t>(remaining, 86400000)));
        const auto now = clock::now();
        if (done_.load() || now >= deadline) break;
        remaining -= std::chrono::duration_cast<milliseconds>(now - previous).count();
        previous = now;
    }
    return *this;
}

RequestFuture& AbstractRequestFuture::waitForever() {
    std::unique_lock<std::mutex> g(lock_);
    while (!done_.load()) cond_.wait_for(g, std::chrono::milliseconds(100));
    return *this;
}

}  // namespace quorlin::common
