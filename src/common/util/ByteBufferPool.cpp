/*
 * Hands out buffers from a stack of free ones and takes them back, with one mutex guarding the
 * stack and the creation count. A reused buffer is cleared before it goes out, so a borrower
 * starts in fill mode whatever state it was returned in.
 */
#include "common/util/ByteBufferPool.h"

namespace quorlin::common {

ByteBufferPool::ByteBufferPool(std::size_t capacity, std::size_t maxIdle) : capacity_(capacity), maxIdle_(maxIdle) {}

std::unique_ptr<ByteBuffer> ByteBufferPool::get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
        std::unique_ptr<ByteBuffer> b = std::move(free_.back());
        free_.pop_back();
        b->clear();
        return b;
    }
    auto b = std::make_unique<ByteBuffer>(capacity_);
    ++created_;
    return b;
}

void ByteBufferPool::add(std::unique_ptr<ByteBuffer> buffer) {
    if (!buffer || buffer->capacity() != capacity_) return;
    // The buffer belongs to this call alone, so no lock is needed yet.
    buffer->clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < maxIdle_) {
            free_.push_back(std::move(buffer));
            return;
        }
    }
    // Released outside the lock.
    buffer.reset();
}

std::size_t ByteBufferPool::getFreeBuffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

std::size_t ByteBufferPool::getCreated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}

}  // namespace quorlin::common
