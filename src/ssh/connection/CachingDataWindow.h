// The bounded cache of one channel direction: received bytes wait here until their consumer takes
// them. The buffer (as large as the channel's window) is allocated by the first put that stores
// bytes and released once the cache is closed and empty, so an idle or refused channel holds no
// memory. A put into a full cache waits for room (at most the time-out); a read from an empty one
// waits for bytes. Both waits end when the cache is closed: a put then fails with EOFException,
// a read returns the bytes still cached and then the end of the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quorlin::ssh {

class CachingDataWindow {
public:
    static constexpr std::int64_t DEFAULT_TIMEOUT_MS = 30000;

    explicit CachingDataWindow(std::size_t capacity, bool blocking = true, std::int64_t timeoutMs = DEFAULT_TIMEOUT_MS);
    virtual ~CachingDataWindow();
    CachingDataWindow(const CachingDataWindow&) = delete;
    CachingDataWindow& operator=(const CachingDataWindow&) = delete;

    // Caches every byte of data, waiting for room while the cache is full. EOFException when the
    // cache is (or becomes) closed; BufferOverflowException for a non-blocking cache without
    // room; IllegalStateException "Timeout trying to put %d bytes into cache with %d remaining"
    // after the time-out. Bytes copied before a failure stay cached. Empty data returns at once.
    void put(std::span<const std::uint8_t> data);
    // Moves up to dst.size() cached bytes into dst without waiting; the count taken. Wakes puts
    // that wait for room.
    std::size_t get(std::span<std::uint8_t> dst);
    // As get, but waits up to timeoutMs while the cache is empty and open: the count, 0 after a
    // time-out, -1 once the cache is closed and empty.
    long read(std::span<std::uint8_t> dst, std::int64_t timeoutMs);
    // No more puts; waiting puts and reads end. Cached bytes stay readable.
    void close();

    bool isOpen() const;
    bool hasRemaining() const;
    std::size_t remaining() const;
    // Whether the buffer is allocated (tests and state lines).
    bool hasBuffer() const;

private:
    void releaseIfDrained();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    const std::size_t capacity_;
    const bool blocking_;
    const std::int64_t timeoutMs_;
    // The cached bytes are buffer_[start_, start_ + count_) (no wrap-around: puts compact).
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t count_ = 0;
    bool open_ = true;
};

}  // namespace quorlin::ssh
