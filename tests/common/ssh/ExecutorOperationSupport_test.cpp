/*
 * Exercises the task queues of an owner object: tasks added to one queue run one after another on
 * an executor thread, while different queues run side by side. Calls go through Owner, whose
 * context supplies the executor, and each FnTask binds its connection through FakeManager before
 * its body and unbinds it afterwards. Bodies run on worker threads and write to plain locals of
 * the test, so a test waits on a latch or on waitFor before it reads them. Unbinding comes after
 * completion, which is why totals of clears are polled in the tests that use the queues.
 */
#include "common/ssh/ExecutorOperationSupport.h"

#include <gtest/gtest.h>

#include <thread>

#include "QueueTestSupport.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/util/Exceptions.h"
#include "common/util/Threads.h"

using namespace quorlin::common;
using namespace quorlin::test;

namespace {

// The binding is removed just after a task completes as a future, so give it a moment.
bool eventually(const std::function<bool()>& condition) {
    // Up to 5000 sleeps of 2 ms, so a condition that never holds costs at least 10 s. The call
    // after the loop decides the result, whichever way the loop ended.
    for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return condition();
}

class Owner : public ExecutorOperationSupport {
public:
    explicit Owner(Context& c) : ExecutorOperationSupport("test-owner"), context_(c) {}
    // The tests redirect submissions by changing the executor inside this context, not by
    // replacing the context itself.
    Context& getContext() override { return context_; }

private:
    // Not owned: the context has to outlive the owner, which the member order of Fixture ensures.
    Context& context_;
};

struct Fixture : testing::Test {
    // The executor goes before the manager: a task unbinds its connection just after completing.
    FakeManager manager;
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>(manager);
    ExecutorService executor{"queue-test"};
    FakeContext context{&executor};
    // Declared last and so destroyed first, since it refers to context, which in turn points at
    // executor.
    Owner owner{context};

    // All tasks of a test share the one fixture connection. Bodies mostly capture locals by
    // reference, so a test must see its tasks done before those locals go out of scope.
    std::shared_ptr<FnTask> task(std::function<void()> f) { return std::make_shared<FnTask>(connection, std::move(f)); }
};

TEST(ExecutorOperationQueues, NamesAreRegisteredOnce) {
    int events = ExecutorOperationSupport::eventsQueue();
    // Queue numbers are handed out consecutively in order of registration, and "out" is registered
    // directly before "events".
    EXPECT_EQ(ExecutorOperationSupport::outQueue() + 1, events);
    static int run = 0;  // the registry lives as long as the process, also across repeats
    // Gives "Test.fresh.0" on the first run and "Test.fresh.1" on a repeat; a fixed name would be
    // refused as a duplicate the second time.
    const std::string base = "Test.fresh." + std::to_string(run++);
    int fresh = ExecutorOperationQueues::generateUniqueQueue(base);
    EXPECT_GT(fresh, ExecutorOperationSupport::callbacksQueue());
    try {
        // This name already belongs to a built-in queue, so registering it again must throw.
        ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.in");
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(*e.getMessage(), "There is already a queue named ExecutorOperationSupport.in");
    }
    // The refused duplicate used up no number: if fresh was 10, this one is 11.
    EXPECT_EQ(ExecutorOperationQueues::generateUniqueQueue(base + ".2"), fresh + 1);
}

TEST(ConnectionAwareTask, RefusesAMissingConnection) {
    // The null check sits in the constructor, so the mistake shows where the task is made and not
    // later on a worker thread.
    EXPECT_THROW(FnTask(nullptr, [] {}), IllegalArgumentException);
}

TEST(ConnectionAwareTask, ABindingThatFailsHalfwayIsRemovedAndCompletesTheTaskWithTheFailure) {
    FakeManager manager;
    // FakeManager now stores the connection and counts the setup before it throws, which leaves a
    // half-made binding for the task to undo.
    manager.failBinding = true;
    bool ran = false;
    FnTask t(std::make_shared<FakeConnection>(manager), [&] { ran = true; });
    // Called directly on the test thread, without a queue, so the rethrown failure and the
    // thread's current connection can both be checked here.
    EXPECT_THROW(t.run(), IllegalStateException);  // the worker logs it
    EXPECT_EQ(manager.getCurrentConnection(), nullptr);
    EXPECT_EQ(manager.clears.load(), 1);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(t.isDone());
    EXPECT_FALSE(t.isSuccess());
    EXPECT_EQ(errorToString(t.getFailure()), "IllegalStateException: no logging context");
}

TEST_F(Fixture, ManyProducersOneQueueRunStrictlyInOrderOneAtATime) {
    constexpr int kProducers = 8, kEach = 400;
    std::atomic<int> active{0}, maxActive{0};
    std::vector<std::pair<int, int>> order;  // touched only by the queue's tasks
    // Producer p writes only slot p, and the slots are read after the joins, so no lock is needed.
    std::vector<std::shared_ptr<FnTask>> last(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                auto t = task([&, p, i] {
                    int now = ++active;
                    int seen = maxActive.load();
                    // Raises maxActive to now unless it is already as high. A failed exchange
                    // reloads seen, so the loop ends once the stored value is at least now.
                    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
                    }
                    // Appended without a lock on purpose: the queue running one task at a time is
                    // what keeps this vector intact.
                    order.emplace_back(p, i);
                    --active;
                });
                owner.addTask(ExecutorOperationSupport::inQueue(), t);
                if (i == kEach - 1) last[p] = t;
            }
        });
    // Joining first guarantees that every slot of last is filled and that the fence below is added
    // after all producer tasks.
    for (auto& t : producers) t.join();
    for (auto& t : last) ASSERT_TRUE(t->waitFor(10000).isDone());
    // Queued after every producer's task: once it has run, all have.
    auto fence = task([] {});
    owner.addTask(ExecutorOperationSupport::inQueue(), fence);
    ASSERT_TRUE(fence->waitFor(10000).isDone());
    // 8 producers with 400 tasks each make 3200 entries, none lost and none run twice.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kProducers * kEach));
    EXPECT_EQ(maxActive.load(), 1);
    std::vector<int> next(kProducers, 0);
    // next[p] is the index expected from producer p. Producers may interleave freely: (0,0),
    // (3,0), (0,1) passes, but (0,1) ahead of (0,0) fails.
    for (auto [p, i] : order) {
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
    // Every binding must be matched by an unbinding; the last one may still be under way when the
    // fence reports done.
    EXPECT_TRUE(eventually([&] { return manager.setups.load() == manager.clears.load(); }));
}

TEST_F(Fixture, DifferentQueuesRunInParallel) {
    Latch aStarted, bRan;
    bool sawB = false;
    auto a = task([&] {
        aStarted.open();
        sawB = bRan.wait(std::chrono::seconds(10));  // would time out if B waited for A
    });
    auto b = task([&] { bRan.open(); });
    owner.addTask(ExecutorOperationSupport::eventsQueue(), a);
    // B is added only once A occupies its worker, so B can run in time only on another thread.
    ASSERT_TRUE(aStarted.wait());
    owner.addTask(ExecutorOperationSupport::callbacksQueue(), b);
    // Longer than the 10 s A may spend waiting for B, so a missing parallel run shows up as sawB
    // being false and not as a timeout here.
    ASSERT_TRUE(a->waitFor(15000).isDone());
    EXPECT_TRUE(sawB);
    EXPECT_TRUE(a->isSuccess());
}

TEST_F(Fixture, OneSubmissionPerIdleQueueAndTasksSeeTheirConnection) {
    RecordingLog trace;
    Latch release, thirdRunning, fourthAdded;
    std::vector<int> ran;
    std::shared_ptr<SshConnection> seen;
    std::shared_ptr<FnTask> t4;
    {
        // The submission message is logged by the thread that calls addTask, so binding the test
        // thread is enough to count it.
        BoundLog bound(trace);
        owner.addTask(ExecutorOperationSupport::outQueue(), task([&] {
            // Holds the first task so that the next two are added while the queue already has a
            // worker.
            release.wait();
            ran.push_back(1);
            seen = manager.getCurrentConnection();
        }));
        owner.addTask(ExecutorOperationSupport::outQueue(), task([&] { ran.push_back(2); }));
        owner.addTask(ExecutorOperationSupport::outQueue(), task([&] {
            thirdRunning.open();
            ran.push_back(3);
            fourthAdded.wait();  // the fourth arrives while the queue is still busy
        }));
        release.open();
        ASSERT_TRUE(thirdRunning.wait());
        t4 = task([&] { ran.push_back(4); });
        owner.addTask(ExecutorOperationSupport::outQueue(), t4);
        fourthAdded.open();
    }
    ASSERT_TRUE(t4->waitFor(10000).isDone());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    // Four tasks but one submission: only the first found the queue idle, the others were picked
    // up by the worker already running.
    EXPECT_EQ(trace.count("{}: Starting new subsystem task"), 1u);
    EXPECT_EQ(seen, connection);
    // The binding is per thread, so the test thread never sees the connection that the worker had.
    EXPECT_EQ(manager.getCurrentConnection(), nullptr);
}

TEST_F(Fixture, AFailingTaskIsLoggedCompletesUnsuccessfullyAndTheQueueGoesOn) {
    RecordingLog log;
    // Set before anything is queued, because the manager binds this log to the worker thread
    // together with the connection.
    manager.log = &log;
    auto bad = task([] { throw IOException("boom"); });
    auto good = task([] {});
    owner.addTask(ExecutorOperationSupport::inQueue(), bad);
    owner.addTask(ExecutorOperationSupport::inQueue(), good);
    // Both tasks are on the same queue, so once good is done, bad has finished too.
    ASSERT_TRUE(good->waitFor(10000).isDone());
    EXPECT_TRUE(bad->isDone());
    EXPECT_FALSE(bad->isSuccess());
    EXPECT_NE(bad->getFailure(), nullptr);
    EXPECT_TRUE(good->isSuccess());
    EXPECT_EQ(log.count("ERROR Connection task failed with an error"), 1u);
    // Each task is bound separately, and a body that throws must not skip its unbinding.
    EXPECT_EQ(manager.setups.load(), 2);
    EXPECT_TRUE(eventually([&] { return manager.clears.load() == 2; }));
}

TEST_F(Fixture, ARefusedWorkerLeavesTheQueueRestartable) {
    ExecutorService closed("closed");
    closed.shutdown();
    // The context now hands out an executor that is already shut down, so the submission is
    // rejected.
    context.executor = &closed;
    bool firstRan = false;
    auto first = task([&] { firstRan = true; });
    // The rejection reaches the caller, yet the task has already been queued and is not taken
    // back.
    EXPECT_THROW(owner.addTask(ExecutorOperationSupport::inQueue(), first), RejectedExecutionException);
    EXPECT_FALSE(firstRan);

    context.executor = &executor;
    auto second = task([] {});
    // The queue must not believe that a worker is still active, or this call would submit nothing
    // and both tasks would stay where they are.
    owner.addTask(ExecutorOperationSupport::inQueue(), second);
    ASSERT_TRUE(second->waitFor(10000).isDone());
    EXPECT_TRUE(first->isDone());  // it stayed queued and ran first
    EXPECT_TRUE(firstRan);
}

TEST_F(Fixture, AQueuedTaskWhoseBindingFailsStillWakesItsWaiter) {
    manager.failBinding = true;
    auto t = task([] {});
    owner.addTask(ExecutorOperationSupport::inQueue(), t);
    // The body never runs, so completion has to come from the failed binding; otherwise this wait
    // would use up its 10 s.
    ASSERT_TRUE(t->waitFor(10000).isDone());
    EXPECT_FALSE(t->isSuccess());
    // Changed only after t is done, so t is sure to have met the failure.
    manager.failBinding = false;
    auto next = task([] {});  // the queue goes on
    owner.addTask(ExecutorOperationSupport::inQueue(), next);
    ASSERT_TRUE(next->waitFor(10000).isDone());
    EXPECT_TRUE(next->isSuccess());
}

TEST_F(Fixture, AWorkerRefusedForWantOfAThreadNeverRunsBesideTheNextOne) {
    Latch secondStarted;
    std::atomic<int> active{0}, maxActive{0};
    std::vector<int> order;  // touched only by the queue's tasks
    auto step = [&](int n) {
        return task([&, n] {
            int now = ++active;
            int seen = maxActive.load();
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            // If both tasks ran at once, this would end the wait of task 1 early with two active.
            // Run in order, task 1 waits its full 200 ms and maxActive stays 1.
            if (n == 2) secondStarted.open();
            // Time for a second worker of the queue to start the next task beside this one.
            if (n == 1) secondStarted.wait(std::chrono::milliseconds(200));
            order.push_back(n);
            --active;
        });
    };
    auto first = step(1);
    {
        // Thread starts are refused within this scope, so the executor cannot bring up a worker
        // and addTask throws, while the first task stays queued.
        Threads::RefuseStartsForTesting refuse;
        EXPECT_THROW(owner.addTask(ExecutorOperationSupport::inQueue(), first), RejectedExecutionException);
    }
    auto second = step(2);
    owner.addTask(ExecutorOperationSupport::inQueue(), second);  // starts the worker: both run
    // Had the refused worker been left behind in the executor, this extra thread could pick it up
    // and run the queue beside the proper worker.
    auto unrelated = executor.submit([] {});  // a second executor thread, with nothing of the queue
    ASSERT_TRUE(second->waitFor(10000).isDone());
    unrelated->wait();
    EXPECT_EQ(maxActive.load(), 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(first->isSuccess());
}

TEST_F(Fixture, CleanupWaitsOnceAndRunsTheFinalTaskAfterTheEventsQueue) {
    RecordingLog trace;
    Latch release;
    std::vector<std::string> ran;
    auto finalA = task([&] { ran.push_back("final-a"); });
    auto finalB = task([&] { ran.push_back("final-b"); });
    {
        BoundLog bound(trace);
        owner.addTask(ExecutorOperationSupport::eventsQueue(), task([&] {
            release.wait();
            ran.push_back("event");
        }));
        // The event task is still held, so a queue is busy when both cleanups are requested, and
        // the final tasks have to wait for it.
        owner.cleanupOperations(finalA);
        owner.cleanupOperations(finalB);
    }
    release.open();
    ASSERT_TRUE(finalB->waitFor(10000).isDone());
    EXPECT_EQ(ran, (std::vector<std::string>{"event", "final-a", "final-b"}));
    // Two cleanup calls but one waiting operation: the second call joins the one already
    // submitted.
    EXPECT_EQ(trace.count("Submitting clean up operation to executor service"), 1u);
}

TEST_F(Fixture, CleanupWithoutRunningWorkersOnlyQueuesTheFinalTask) {
    RecordingLog trace;
    auto last = task([] {});
    {
        BoundLog bound(trace);
        owner.cleanupOperations(last);
    }
    ASSERT_TRUE(last->waitFor(10000).isDone());
    // With no worker active there is nothing to wait for, so the final task is queued directly and
    // still runs.
    EXPECT_EQ(trace.count("Submitting clean up"), 0u);
}

}  // namespace
