/*
 * Counts the bytes that may still pass in one channel direction. Data lowers the count through
 * consume, adjust raises it and wakes threads in waitForSpace, and the two adjust queries tell
 * when and by how much to refill.
 */
#include "ssh/connection/ChannelDataWindow.h"

#include <chrono>

namespace quorlin::ssh {

using common::UnsignedInteger32;
using Lock = std::lock_guard<std::recursive_mutex>;

ChannelDataWindow::ChannelDataWindow(UnsignedInteger32 windowSpace, UnsignedInteger32 maximumWindowSpace,
                                     UnsignedInteger32 minimumWindowSpace)
    : windowSpace_(windowSpace.longValue()),
      maximumWindowSpace_(maximumWindowSpace.longValue()),
      minimumWindowSpace_(minimumWindowSpace.longValue()) {}

UnsignedInteger32 ChannelDataWindow::getWindowSpace() const {
    Lock g(lock_);
    return UnsignedInteger32(windowSpace_);
}

UnsignedInteger32 ChannelDataWindow::getMinimumWindowSpace() const { return UnsignedInteger32(minimumWindowSpace_); }

UnsignedInteger32 ChannelDataWindow::getMaximumWindowSpace() const { return UnsignedInteger32(maximumWindowSpace_); }

UnsignedInteger32 ChannelDataWindow::getAdjustCount() const {
    Lock g(lock_);
    // Refills to the maximum: with a maximum of 1000 and 300 left, the count is 700.
    return UnsignedInteger32::deduct(UnsignedInteger32(maximumWindowSpace_), windowSpace_);
}

bool ChannelDataWindow::isAdjustRequired() const {
    Lock g(lock_);
    // Strictly below the minimum; a window exactly at it needs no refill yet.
    return minimumWindowSpace_ > windowSpace_;
}

void ChannelDataWindow::consume(std::int64_t count) {
    Lock g(lock_);
    // No wake-up here, since less space can't end a wait.
    windowSpace_ = UnsignedInteger32::deduct(UnsignedInteger32(windowSpace_), count).longValue();
}

void ChannelDataWindow::adjust(std::int64_t count) {
    Lock g(lock_);
    windowSpace_ = UnsignedInteger32::add(UnsignedInteger32(windowSpace_), count).longValue();
    changed_.notify_all();
}

void ChannelDataWindow::close() {
    Lock g(lock_);
    closed_ = true;
    changed_.notify_all();
}

std::int64_t ChannelDataWindow::waitForSpace(std::int64_t timeoutMs) {
    std::unique_lock<std::recursive_mutex> g(lock_);
    // Enter without holding lock_: the wait releases one level of the recursive lock, so an outer
    // hold would keep adjust and close out.
    changed_.wait_for(g, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                      [&] { return closed_ || windowSpace_ > 0; });
    // Closing wins over remaining space, so 0 means closed or timed out. The space is not
    // reserved; the caller still has to consume it.
    return closed_ ? 0 : windowSpace_;
}

}  // namespace quorlin::ssh
