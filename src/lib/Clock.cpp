/*
 * Provides time and sleep through two replaceable functions guarded by one mutex. Each call copies
 * its function under the mutex and runs it after release, so a long sleep does not block other
 * threads.
 */
#include "lib/Clock.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/util/DateTime.h"

namespace quorlin::lib {
namespace {
// Function-local statics are built on first use, so the clock also works during static
// initialisation.
std::mutex& lock() {
    static std::mutex m;
    return m;
}
std::function<std::int64_t()>& nowFn() {
    static std::function<std::int64_t()> f;
    return f;
}
std::function<void(std::int64_t)>& sleepFn() {
    static std::function<void(std::int64_t)> f;
    return f;
}
}  // namespace

std::int64_t Clock::nowMillis() {
    std::function<std::int64_t()> f;
    {
        std::lock_guard<std::mutex> g(lock());
        f = nowFn();
    }
    return f ? f() : common::datetime::currentTimeMillis();
}

void Clock::sleepMillis(std::int64_t millis) {
    std::function<void(std::int64_t)> f;
    {
        std::lock_guard<std::mutex> g(lock());
        f = sleepFn();
    }
    // A replacement also receives zero and negative durations, which the real sleep skips.
    if (f) {
        f(millis);
        return;
    }
    if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

void Clock::setForTesting(std::function<std::int64_t()> now, std::function<void(std::int64_t)> sleep) {
    std::lock_guard<std::mutex> g(lock());
    nowFn() = std::move(now);
    sleepFn() = std::move(sleep);
}

void Clock::reset() {
    std::lock_guard<std::mutex> g(lock());
    nowFn() = nullptr;
    sleepFn() = nullptr;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A sum overflows only when both signs agree, so b's sign tells which end was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Subtracting a negative overflows upward: 0 - INT64_MIN gives INT64_MAX.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace quorlin::lib
