// One direction of a channel's flow control (RFC 4254 section 5.2): the number of bytes one side
// still accepts from the other. Every operation locks the window; the lock is recursive, so a
// channel can hold it across a consumption, the decision on an adjust and the adjust itself.
// Arithmetic that would leave 0..4294967295 raises NumberFormatException and changes nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/util/UnsignedInteger32.h"

namespace quorlin::ssh {

class ChannelDataWindow {
public:
    ChannelDataWindow(common::UnsignedInteger32 windowSpace, common::UnsignedInteger32 maximumWindowSpace,
                      common::UnsignedInteger32 minimumWindowSpace);
    ChannelDataWindow(const ChannelDataWindow&) = delete;
    ChannelDataWindow& operator=(const ChannelDataWindow&) = delete;

    common::UnsignedInteger32 getWindowSpace() const;
    common::UnsignedInteger32 getMinimumWindowSpace() const;
    common::UnsignedInteger32 getMaximumWindowSpace() const;
    // The maximum minus the current window space.
    common::UnsignedInteger32 getAdjustCount() const;
    // True when the window space is strictly below the minimum.
    bool isAdjustRequired() const;
    void consume(std::int64_t count);
    // Grows the window and wakes every thread waiting on it.
    void adjust(std::int64_t count);
    // Wakes every waiting thread; later waits return at once.
    void close();
    // Waits up to timeoutMs for window space; the space then (0 after a time-out or a close).
    std::int64_t waitForSpace(std::int64_t timeoutMs);

    std::recursive_mutex& lock() const { return lock_; }

private:
    mutable std::recursive_mutex lock_;
    std::condition_variable_any changed_;
    std::int64_t windowSpace_;
    const std::int64_t maximumWindowSpace_;
    const std::int64_t minimumWindowSpace_;
    bool closed_ = false;
};

}  // namespace quorlin::ssh
