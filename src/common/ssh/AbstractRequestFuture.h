// The base of every future of the library. Completion sets the flags and wakes the waiters under
// the future's lock; completion listeners are called after the lock has been released, each
// failure logged without stopping the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ssh/RequestFuture.h"

namespace quorlin::common {

class AbstractRequestFuture;

class RequestFutureListener {
public:
    virtual ~RequestFutureListener() = default;
    virtual void completed(AbstractRequestFuture& future) = 0;
};

class AbstractRequestFuture : public RequestFuture {
public:
    AbstractRequestFuture() = default;
    ~AbstractRequestFuture() override = default;
    AbstractRequestFuture(const AbstractRequestFuture&) = delete;
    AbstractRequestFuture& operator=(const AbstractRequestFuture&) = delete;

    // Completes the future; a later call sets the success flag again and wakes the waiters again.
    virtual void done(bool success);
    bool isDone() const override { return done_.load(std::memory_order_acquire); }
    bool isSuccess() const override { return success_.load(std::memory_order_acquire); }
    RequestFuture& waitFor(std::int64_t timeoutMillis) override;
    RequestFuture& waitForever() override;

    void addFutureListener(std::shared_ptr<RequestFutureListener> listener);

private:
    mutable std::mutex lock_;
    std::condition_variable cond_;
    std::atomic<bool> done_{false};
    std::atomic<bool> success_{false};
    std::vector<std::shared_ptr<RequestFutureListener>> listeners_;
};

}  // namespace quorlin::common
