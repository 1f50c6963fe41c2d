// A one-time signal between threads: open() once, wait() until it is open or a limit has passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorlin::test {

class Latch {
public:
    // Notifies under the lock, so a waiter that then drops the latch never races the notify.
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        c_.notify_all();
    }
    // True when the latch opened within the limit.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_);
        return c_.wait_for(g, limit, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable c_;
    bool open_ = false;
};

}  // namespace quorlin::test
