// What a caller holds while an operation completes on other threads: done or not, and whether it
// succeeded. Waiting returns the same future, so callers test isDone and isSuccess afterwards.
#pragma once

#include <cstdint>

namespace quorlin::common {

class RequestFuture {
public:
    virtual ~RequestFuture() = default;
    virtual bool isDone() const = 0;
    // Meaningful once isDone is true; false before that.
    virtual bool isSuccess() const = 0;
    // Waits until done or until the time is up (the wait ends up to 10 ms early); a time-out of
    // 0 or less waits one slice of at most 10 ms.
    virtual RequestFuture& waitFor(std::int64_t timeoutMillis) = 0;
    virtual RequestFuture& waitForever() = 0;
};

}  // namespace quorlin::common
