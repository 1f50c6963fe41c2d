// A pool of equal-sized byte buffers. The socket engine borrows its read and write buffers from
// one pool and returns them when they are empty, so that a 69632-byte buffer is not allocated for
// every socket operation. Buffers go out last-in first-out (the most recently used, cache-warm
// one first). The pool owns the free buffers; a borrower owns a buffer while it holds it. At most
// maxIdle free buffers are kept: one returned beyond that is released, so a burst of connections
// leaves no lasting heap behind it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/util/ByteBuffer.h"

namespace quorlin::common {

class ByteBufferPool {
public:
    // The buffer size the socket engine uses.
    static constexpr std::size_t kEngineBufferSize = 69632;
    // Free buffers kept by default: 32 of the engine's size are 2.1 MiB.
    static constexpr std::size_t kDefaultMaxIdle = 32;

    explicit ByteBufferPool(std::size_t capacity, std::size_t maxIdle = kDefaultMaxIdle);
    ByteBufferPool(const ByteBufferPool&) = delete;
    ByteBufferPool& operator=(const ByteBufferPool&) = delete;

    // A cleared buffer (position 0, limit = capacity) of the pool's capacity: the one returned
    // last, or a new one when none is free.
    std::unique_ptr<ByteBuffer> get();
    // Returns a buffer: kept (cleared) when its capacity is the pool's and fewer than maxIdle are
    // free, dropped otherwise or when absent. Each buffer must be returned once only.
    void add(std::unique_ptr<ByteBuffer> buffer);

    std::size_t getFreeBuffers() const;
    // How many buffers this pool has allocated so far.
    std::size_t getCreated() const;
    std::size_t getCapacity() const noexcept { return capacity_; }
    std::size_t getMaxIdle() const noexcept { return maxIdle_; }

private:
    const std::size_t capacity_;
    const std::size_t maxIdle_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<ByteBuffer>> free_;
    std::size_t created_ = 0;
};

}  // namespace quorlin::common
