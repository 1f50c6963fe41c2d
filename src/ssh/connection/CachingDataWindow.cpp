/*
 * Passes bytes from a producer's put to a consumer's get or read through one linear buffer. Both
 * sides share a mutex and a single condition variable, signalled whenever bytes arrive, room
 * appears or the cache closes, and each waiter tests its own condition again on waking.
 */
#include "ssh/connection/CachingDataWindow.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/logger/Log.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Exceptions.h"

namespace quorlin::ssh {

using common::Log;
using Clock = std::chrono::steady_clock;

CachingDataWindow::CachingDataWindow(std::size_t capacity, bool blocking, std::int64_t timeoutMs)
    : capacity_(capacity), blocking_(blocking), timeoutMs_(timeoutMs) {}

CachingDataWindow::~CachingDataWindow() = default;

void CachingDataWindow::put(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    std::unique_lock<std::mutex> g(lock_);
    std::optional<Clock::time_point> firstWait;
    for (;;) {
        if (!open_) throw common::EOFException();
        // Compact: the free space follows the cached bytes.
        if (start_ > 0) {
            // The ranges may overlap, hence memmove. With capacity 10, start_ 4 and count_ 3,
            // bytes 4 to 6 move to 0 to 2, leaving 7 free in one piece.
            if (count_ > 0) std::memmove(buffer_.data(), buffer_.data() + start_, count_);
            start_ = 0;
        }
        // Takes what fits: with 7 bytes free, a put of 9 stores 7 and goes round again with 2.
        const std::size_t n = std::min(capacity_ - count_, data.size());
        if (n > 0) {
            if (buffer_.empty()) buffer_.resize(capacity_);
            std::memcpy(buffer_.data() + count_, data.data(), n);
            count_ += n;
            data = data.subspan(n);
            if (Log::isTraceEnabled())
                Log::trace("Written {} bytes from cached data window position={} remaining={} limit={}", n, 0, count_,
                           count_);
            // Must come before the wait below, since only a reader woken to take these bytes can
            // make room for the rest.
            changed_.notify_all();
        }
        if (data.empty()) return;
        if (!blocking_) throw common::BufferOverflowException();
        const auto now = Clock::now();
        // Set once, so the time-out covers the whole put; partial progress does not restart it.
        if (!firstWait) firstWait = now;
        if (now - *firstWait > std::chrono::milliseconds(timeoutMs_))
            throw common::IllegalStateException("Timeout trying to put " + std::to_string(data.size()) +
                                                " bytes into cache with " + std::to_string(count_) + " remaining");
        // Waits in slices of 1 to 1000 ms: a time-out of 30000 gives 1000, 250 gives 250, 0 gives
        // 1. The result is ignored because the loop checks closing, room and elapsed time itself.
        changed_.wait_for(g, std::chrono::milliseconds(std::min<std::int64_t>(1000, std::max<std::int64_t>(timeoutMs_, 1))));
    }
}

std::size_t CachingDataWindow::get(std::span<std::uint8_t> dst) {
    std::lock_guard<std::mutex> g(lock_);
    const std::size_t n = std::min(dst.size(), count_);
    if (n == 0) return 0;
    std::memcpy(dst.data(), buffer_.data() + start_, n);
    start_ += n;
    count_ -= n;
    // An emptied buffer starts again at the front, which spares the next put a move.
    if (count_ == 0) start_ = 0;
    releaseIfDrained();
    changed_.notify_all();
    return n;
}

long CachingDataWindow::read(std::span<std::uint8_t> dst, std::int64_t timeoutMs) {
    {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait_for(g, std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)),
                          [&] { return count_ > 0 || !open_; });
        // Cached bytes are tested before closing, so a closed cache is drained before -1 is
        // returned. The block ends here to free the lock, which get takes again and which is not
        // recursive.
        if (count_ == 0) return open_ ? 0 : -1;
    }
    return static_cast<long>(get(dst));
}

void CachingDataWindow::close() {
    std::lock_guard<std::mutex> g(lock_);
    if (!open_) return;
    open_ = false;
    releaseIfDrained();
    changed_.notify_all();
}

void CachingDataWindow::releaseIfDrained() {
    // Needs lock_ held. Called from both get and close, as either can be the last to make the
    // condition true. Swapping with an empty vector gives the memory up, where clear() would keep
    // the capacity.
    if (!open_ && count_ == 0) std::vector<std::uint8_t>().swap(buffer_);
}

bool CachingDataWindow::isOpen() const {
    std::lock_guard<std::mutex> g(lock_);
    return open_;
}

bool CachingDataWindow::hasRemaining() const {
    std::lock_guard<std::mutex> g(lock_);
    return count_ > 0;
}

std::size_t CachingDataWindow::remaining() const {
    std::lock_guard<std::mutex> g(lock_);
    return count_;
}

bool CachingDataWindow::hasBuffer() const {
    std::lock_guard<std::mutex> g(lock_);
    return !buffer_.empty();
}

}  // namespace quorlin::ssh
