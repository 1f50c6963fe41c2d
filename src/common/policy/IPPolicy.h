// Address-based access settings: two address lists and two trackers whose entries expire.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/policy/Policy.h"
#include "common/util/DateTime.h"
#include "common/util/ExpiringConcurrentHashMap.h"

namespace quorlin::common {

// A list of address entries kept in arrival order, safe to use from any thread.
class IPStore {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {entries_.begin(), entries_.end()};
    }
    bool isEmpty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> entries_;
};

class IPPolicy : public Permissions {
public:
    using Tracker = ExpiringConcurrentHashMap<std::string, std::int32_t>;
    using Clock = Tracker::Clock;

    static constexpr std::uint64_t DEFAULT_PERMISSIONS = 1;

    // The clock (milliseconds since the epoch) is the trackers'; tests may give their own.
    explicit IPPolicy(Clock clock = Tracker::systemMillis);

    // Replaces the failed-authentication tracker with an empty one whose entries expire after the
    // period; what the old one held is dropped. A period beyond what milliseconds can count is the
    // longest one.
    template <typename Rep, typename Period>
    void setFailedAuthenticationThresholdPeriod(std::chrono::duration<Rep, Period> period) {
        const std::int64_t ms = datetime::saturatingMillis(period);
        std::lock_guard<std::mutex> lock(mutex_);
        failedAuthentications_ = std::make_shared<Tracker>(ms, clock_);
    }

    std::shared_ptr<Tracker> getFailedAuthenticationTracker() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failedAuthentications_;
    }
    Tracker& getSecondTracker() { return *secondTracker_; }
    IPStore& getAllowedAddresses() { return allowed_; }
    IPStore& getBlockedAddresses() { return blocked_; }

private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<Tracker> failedAuthentications_;
    std::unique_ptr<Tracker> secondTracker_;
    IPStore allowed_;
    IPStore blocked_;
};

}  // namespace quorlin::common
