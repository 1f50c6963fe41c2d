/*
 * Checks when idle listeners are called, using a hand-driven clock so that idle time passes only
 * through advance(). A call to service() makes one pass and calls the listeners whose quiet time,
 * cut to whole seconds, has reached the product of the two constructor numbers. Each Probe counts
 * its calls, and its return value decides whether it stays tracked. The tests also cover listeners
 * that change the manager during a pass, and the check that tells when the next pass is due.
 */
#include "common/ssh/IdleStateManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "common/util/Exceptions.h"

using namespace quorlin::common;

namespace {

struct Clock {
    std::atomic<std::int64_t> now{1'000'000};
    std::function<std::int64_t()> fn() {
        // Captures this, so the clock must outlive the manager; each test declares it first.
        return [this] { return now.load(); };
    }
    void advance(std::int64_t ms) { now += ms; }
};

// Returns false unless a test replaces onIdle, which keeps the listener tracked; returning true
// drops it.
struct Probe : IdleStateListener {
    int calls = 0;
    std::function<bool()> onIdle = [] { return false; };
    bool idle() override {
        ++calls;
        return onIdle();
    }
};

TEST(IdleStateManager, CallsListenersQuietForWholeSeconds) {
    Clock clock;
    IdleStateManager m(1, 1, clock.fn());
    auto early = std::make_shared<Probe>(), late = std::make_shared<Probe>(), resetOne = std::make_shared<Probe>();
    m.registerListener(early);
    m.registerListener(resetOne);
    clock.advance(1000);
    m.registerListener(late);
    clock.advance(100);
    m.reset(resetOne.get());
    clock.advance(400);  // early 1500 ms, late 500 ms, resetOne 400 ms
    m.service();
    // 1500 ms count as 1 whole second, which meets the limit of 1 x 1, while 500 ms and 400 ms
    // count as 0.
    EXPECT_EQ(early->calls, 1);
    EXPECT_EQ(late->calls, 0);
    EXPECT_EQ(resetOne->calls, 0);
    clock.advance(600);  // resetOne 1000 ms
    m.service();
    // Being called does not restart the quiet time: early is called again only 600 ms after its
    // first call, at 2100 ms in total.
    EXPECT_EQ(early->calls, 2);  // false keeps it tracked
    EXPECT_EQ(late->calls, 1);
    EXPECT_EQ(resetOne->calls, 1);
}

TEST(IdleStateManager, TrueDropsTheListenerAndRemoveInsideAPassHasNoEffect) {
    Clock clock;
    IdleStateManager m(2, 2, clock.fn());
    auto leaving = std::make_shared<Probe>(), staying = std::make_shared<Probe>();
    leaving->onIdle = [] { return true; };
    staying->onIdle = [&] {
        // The pass puts a listener that returns false back under tracking, so this removal does
        // not last; the one made outside a pass further down does.
        m.remove(staying.get());
        return false;
    };
    m.registerListener(leaving);
    m.registerListener(staying);
    clock.advance(3999);
    m.service();
    EXPECT_EQ(leaving->calls + staying->calls, 0);  // 3 s < 2 x 2 s
    clock.advance(1);
    m.service();
    // No time passes between the two calls, yet staying is due in both, while leaving was dropped
    // by the first.
    m.service();
    EXPECT_EQ(leaving->calls, 1);
    EXPECT_FALSE(m.isTracked(leaving.get()));
    EXPECT_EQ(staying->calls, 2);
    EXPECT_TRUE(m.isTracked(staying.get()));
    m.remove(staying.get());
    EXPECT_FALSE(m.isTracked(staying.get()));

    Probe stranger;
    // Resetting a listener that was never registered must not start tracking it.
    m.reset(&stranger);
    EXPECT_FALSE(m.isTracked(&stranger));
}

TEST(IdleStateManager, ListenersMayReenterTheManager) {
    Clock clock;
    IdleStateManager m(1, 1, clock.fn());
    auto added = std::make_shared<Probe>();
    auto busy = std::make_shared<Probe>();
    busy->onIdle = [&] {
        m.reset(busy.get());  // sending a message resets the time
        m.registerListener(added);
        return false;
    };
    m.registerListener(busy);
    clock.advance(1000);
    m.service();
    EXPECT_EQ(busy->calls, 1);
    EXPECT_TRUE(m.isTracked(added.get()));
    clock.advance(500);
    m.service();
    // Without the reset the quiet time would be 1500 ms and a second call due; with it, it is 500
    // ms.
    EXPECT_EQ(busy->calls, 1);  // the reset inside the pass holds
}

TEST(IdleStateManager, ListenersAreCalledWithoutTheLockAndAFailureEndsThePass) {
    // A listener's idle step takes locks of its own (a transport's), which another thread may hold
    // while it removes that listener: the removal must not wait for the pass.
    Clock clock;
    IdleStateManager m(1, 1, clock.fn());
    auto failing = std::make_shared<Probe>(), after = std::make_shared<Probe>();
    failing->onIdle = [&]() -> bool {
        // Removes the listener from a second thread while its own idle step is still running,
        // which works only if the pass holds no lock during the call.
        auto removed = std::async(std::launch::async, [&] { m.remove(failing.get()); });
        EXPECT_EQ(removed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_FALSE(m.isTracked(failing.get()));
        throw IOException("idle failed");
    };
    m.registerListener(failing);
    m.registerListener(after);
    clock.advance(1000);
    EXPECT_THROW(m.service(), IOException);
    EXPECT_FALSE(m.isTracked(failing.get()));
    // The error ended the pass; the next one calls the others.
    const int before = after->calls;
    // Whether after was called before the failure depends on the order of the pass, so the count
    // is compared with a baseline.
    m.service();
    EXPECT_EQ(after->calls, before + 1);
}

TEST(IdleStateManager, ReadinessFollowsThePeriod) {
    Clock clock;
    IdleStateManager m(2, 1, clock.fn());
    EXPECT_TRUE(m.isReady());  // never serviced
    m.service();
    // One millisecond short of the 2 s period counted from the last service().
    clock.advance(1999);
    EXPECT_FALSE(m.isReady());
    clock.advance(1);
    EXPECT_TRUE(m.isReady());
}

}  // namespace
