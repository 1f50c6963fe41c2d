/*
 * Builds the address policy with two trackers on one clock, expiring entries after five minutes
 * and five hours.
 */
#include "common/policy/IPPolicy.h"

namespace quorlin::common {

IPPolicy::IPPolicy(Clock clock) : Permissions(DEFAULT_PERMISSIONS), clock_(std::move(clock)) {
    setFailedAuthenticationThresholdPeriod(std::chrono::minutes(5));
    secondTracker_ = std::make_unique<Tracker>(18000000, clock_);  // 5 hours
}

}  // namespace quorlin::common
