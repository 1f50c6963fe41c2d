/*
 * Tests a map whose entries expire a fixed period after the first put of their key. A hand-driven
 * clock replaces the real one in most tests, so the exact moment of expiry can be checked without
 * sleeping. Time moves only when a test assigns to the clock, and the following map call is what
 * notices the expired entries.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <thread>

#include "common/util/ExpiringConcurrentHashMap.h"

using quorlin::common::ExpiringConcurrentHashMap;

namespace {
struct FakeClock {
    std::int64_t now = 1000000;
    ExpiringConcurrentHashMap<std::string, int>::Clock fn() {
        // The function refers back to this object, so the clock has to outlive the map; the tests
        // declare it first for that reason.
        return [this] { return now; };
    }
};
}  // namespace

TEST(ExpiringConcurrentHashMap, EntriesLiveThePeriodAfterTheirFirstPut) {
    FakeClock clock;
    const std::int64_t t = clock.now;
    ExpiringConcurrentHashMap<std::string, int> map(1000, clock.fn());
    EXPECT_EQ(map.put("a", 1), std::nullopt);
    clock.now = t + 900;
    // A put returns the value it replaced, or nothing for a new key.
    EXPECT_EQ(map.put("a", 2), 1);  // replacing does not extend the life
    clock.now = t + 1000;
    // An age equal to the period is still alive; the entry is gone one tick later, at 1001.
    EXPECT_EQ(map.get("a"), 2);
    clock.now = t + 1001;
    EXPECT_EQ(map.size(), 1u);  // size counts expired entries until a purge
    EXPECT_EQ(map.get("a"), std::nullopt);
    // The get above removed the expired entry, so the count has now dropped.
    EXPECT_EQ(map.size(), 0u);
}

TEST(ExpiringConcurrentHashMap, PutIfAbsentAndRemoval) {
    FakeClock clock;
    const std::int64_t t = clock.now;
    ExpiringConcurrentHashMap<std::string, int> map(1000, clock.fn());
    map.put("k", 1);
    EXPECT_EQ(map.putIfAbsent("k", 2), 1);
    EXPECT_EQ(map.get("k"), 1);
    clock.now = t + 1001;
    EXPECT_EQ(map.putIfAbsent("k", 3), std::nullopt);  // the old entry expired first
    EXPECT_EQ(map.get("k"), 3);

    // a key removed through the plain map keeps its first-put time
    const std::int64_t t2 = clock.now;
    // The life of r is counted from here. Its second put at t2 + 200 does not restart it, so it
    // ends at t2 + 1001 and not at t2 + 1201.
    map.put("r", 1);
    clock.now = t2 + 100;
    EXPECT_EQ(map.remove("r"), 1);
    clock.now = t2 + 200;
    map.put("r", 2);
    clock.now = t2 + 1000;
    EXPECT_EQ(map.get("r"), 2);
    clock.now = t2 + 1001;
    EXPECT_EQ(map.get("r"), std::nullopt);

    std::map<std::string, int> more{{"x", 1}, {"y", 2}};
    map.putAll(more);
    EXPECT_TRUE(map.containsKey("x"));
    // Only x and y are left, because k and r have both outlived their period by now.
    EXPECT_EQ(map.entries().size(), 2u);
    map.clear();
    EXPECT_TRUE(map.isEmpty());
}

TEST(ExpiringConcurrentHashMap, SafeFromManyThreads) {
    ExpiringConcurrentHashMap<int, int> map(60000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&map, t] {
            for (int i = 0; i < 500; ++i) {
                map.put(t * 1000 + i, i);
                map.get(i);
                map.putIfAbsent(i, t);
                map.remove(t * 1000 + i - 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread removes the key before the one it just put, so its last key, t * 1000 + 499,
    // always stays. That makes at least 499, 1499, 2499 and 3499.
    EXPECT_GE(map.size(), 4u);
}

TEST(ExpiringConcurrentHashMap, APeriodNearTheEndOfTheRangeMeansNever) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The clock starts at 1000000, so even the smallest period here gives a sum one past the
    // largest value. A wrapped sum would be negative and expire the entry at once.
    for (std::int64_t period : {kMax, kMax - 5, kMax - 999999}) {  // each sum passes the range
        FakeClock clock;
        ExpiringConcurrentHashMap<std::string, int> map(period, clock.fn());
        map.put("k", 1);
        clock.now = kMax - 1;
        EXPECT_EQ(map.get("k"), 1) << period;
    }
}
