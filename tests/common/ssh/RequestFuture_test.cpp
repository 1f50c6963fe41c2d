/*
 * Checks how request futures wait, complete and notify. done() stores the result, wakes the
 * waiters and calls the listeners on the completing thread; a wait returns once the future is done
 * or its time is up, and the caller tells the two apart with isDone(). Time limits are checked
 * with wide margins against a steady clock. The last test does the same for a global request that
 * also carries reply data.
 */
#include "common/ssh/AbstractRequestFuture.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "QueueTestSupport.h"
#include "common/ssh/ChannelRequestFuture.h"
#include "common/ssh/GlobalRequest.h"
#include "common/util/Exceptions.h"

using namespace quorlin::common;
using namespace quorlin::test;
using Clock = std::chrono::steady_clock;

namespace {

// Cuts to whole milliseconds, so 85.9 ms reads as 85.
long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(RequestFuture, TimedWaitsWithoutCompletion) {
    ChannelRequestFuture f;
    // The lower bound of 85 for a 100 ms wait allows for coarse timers. Zero and negative timeouts
    // must return promptly and not wait forever, and the smallest 64-bit value shows that
    // computing the end time does not overflow into a long wait.
    struct {
        std::int64_t timeout;
        long long atLeast, atMost;
    } cases[] = {  // the upper bounds leave room for a busy machine
        {100, 85, 2000}, {0, 0, 1000}, {-5, 0, 1000}, {std::numeric_limits<std::int64_t>::min(), 0, 1000}};
    for (auto c : cases) {
        auto start = Clock::now();
        // Running out of time is not an error: the call returns normally and leaves the future
        // open, so one future serves all cases.
        f.waitFor(c.timeout);
        auto took = msSince(start);
        EXPECT_GE(took, c.atLeast) << c.timeout;
        EXPECT_LE(took, c.atMost) << c.timeout;
        EXPECT_FALSE(f.isDone());
        EXPECT_FALSE(f.isSuccess());
    }
}

TEST(RequestFuture, CompletedFutureReturnsAtOnceAndTheLastCompletionCounts) {
    ChannelRequestFuture f;
    f.done(true);
    auto start = Clock::now();
    EXPECT_TRUE(f.waitFor(5000).isSuccess());
    EXPECT_TRUE(f.waitForever().isDone());
    EXPECT_LT(msSince(start), 1000);  // far below the 5000 it may wait
    // A second completion is accepted and replaces the result: done stays true while success turns
    // to false.
    f.done(false);
    EXPECT_TRUE(f.isDone());
    EXPECT_FALSE(f.isSuccess());
}

TEST(RequestFuture, CompletionFromOtherThreadsWakesEveryWaiter) {
    for (bool success : {true, false}) {
        ChannelRequestFuture f;
        std::atomic<int> woke{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i)
            waiters.emplace_back([&, i] {
                // Threads 1 and 3 wait without a limit, 0 and 2 with one, so both kinds of wait
                // must be woken by the same completion.
                if (i % 2)
                    f.waitForever();
                else
                    f.waitFor(30000);
                if (f.isDone()) ++woke;
            });
        // Gives the waiters time to block. One that comes late still passes, as a completed future
        // returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto start = Clock::now();
        std::thread([&] { f.done(success); }).join();
        for (auto& t : waiters) t.join();
        EXPECT_LT(msSince(start), 5000);  // far below the 30000 the timed waiters may wait
        EXPECT_EQ(woke.load(), 4);
        EXPECT_EQ(f.isSuccess(), success);
    }
}

// Adapts a plain function to the listener interface, so each test can state its reaction inline.
struct Listener : RequestFutureListener {
    std::function<void(AbstractRequestFuture&)> f;
    explicit Listener(std::function<void(AbstractRequestFuture&)> fn) : f(std::move(fn)) {}
    void completed(AbstractRequestFuture& future) override { f(future); }
};

TEST(RequestFuture, ListenersRunOutsideTheLockAndAFailureStopsNoOne) {
    ChannelRequestFuture f;
    RecordingLog log;
    std::vector<int> calls;
    f.addFutureListener(std::make_shared<Listener>([&](AbstractRequestFuture& x) {
        x.waitFor(1000);  // needs the future's lock
        calls.push_back(1);
    }));
    f.addFutureListener(std::make_shared<Listener>([&](AbstractRequestFuture&) { throw IOException("listener"); }));
    // Records 3 or -3 to show whether the future already reads as done while its listeners are
    // being called.
    f.addFutureListener(std::make_shared<Listener>([&](AbstractRequestFuture& x) { calls.push_back(x.isDone() ? 3 : -3); }));
    std::thread waiter([&] { f.waitForever(); });
    {
        // The listeners run on the thread that calls done(), so the warning about the throwing one
        // lands in the log bound here.
        BoundLog bound(log);
        f.done(true);
    }
    waiter.join();
    // The second listener threw and recorded nothing; the third was still called.
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_EQ(log.count("WARN Caught exception from request future listener"), 1u);
}

TEST(GlobalRequest, CarriesNameConnectionAndReplyData) {
    FakeManager m;
    auto c = std::make_shared<FakeConnection>(m);
    GlobalRequest r("tcpip-forward", c, std::vector<std::uint8_t>{1, 2});
    std::thread([&] {
        // The reply data is set before completing, so a waiter woken by complete() finds it in
        // place. It replaces the {1, 2} given at construction.
        r.setData(std::vector<std::uint8_t>{9});
        r.complete(true);
    }).join();
    EXPECT_TRUE(r.waitFor(1000).isSuccess());
    EXPECT_EQ(r.getName(), "tcpip-forward");
    EXPECT_EQ(r.getConnection(), c);
    EXPECT_EQ(r.getData(), (std::vector<std::uint8_t>{9}));
}

}  // namespace
