/*
 * Exercises a thread pool that starts workers on demand, reuses idle ones and lets them end after
 * a keep-alive time. A submitted task gives back a handle, and waiting on it returns normally or
 * throws with the task's own exception as the cause. Since workers run beside the test, the checks
 * either wait on handles or poll thread counts and the process's thread list. The last test runs
 * the process-wide shutdown hooks and therefore does its work in a child process.
 */
#include "common/util/ExecutorService.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <thread>

#include "common/util/Exceptions.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/Threads.h"
#include "support/ThreadNames.h"

using namespace quorlin::common;
using quorlin::test::threadsNamed;
using quorlin::test::threadsNamedAfterJoin;

namespace {

// Waits (up to ten seconds) until every thread whose name begins with the prefix is asleep: a
// worker that has handed back its result and is waiting for work. Only then is it sure to be idle.
void waitUntilAsleep(const std::string& prefix) {
    // If the time runs out the function simply returns, and the caller's own checks decide. With
    // no thread of that name it returns on the first pass.
    for (int i = 0; i < 10000; ++i) {
        bool allAsleep = true;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const std::string task = std::string("/proc/self/task/") + e->d_name;
                std::ifstream comm(task + "/comm");
                std::string name;
                // Linux cuts thread names to 15 characters here, so a prefix has to be shorter
                // than that to match.
                std::getline(comm, name);
                if (name.rfind(prefix, 0) != 0) continue;
                std::ifstream statFile(task + "/stat");
                std::string stat;
                std::getline(statFile, stat);
                // The search goes from the right because the name inside the brackets may itself
                // contain a closing bracket.
                const auto close = stat.rfind(')');  // "tid (name) state ..."
                // The state letter stands two characters after the bracket, and S means sleeping.
                // A stat line that cannot be read, as when the thread has just ended, counts as
                // not asleep and leads to another pass.
                if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') allAsleep = false;
            }
            ::closedir(d);
        }
        if (allAsleep) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ExecutorService, WaitReportsTheRunsFailure) {
    ExecutorService pool("fail-test");
    auto ok = pool.submit([] {});
    auto bad = pool.submit([] { throw IOException("task failed"); });
    EXPECT_NO_THROW(ok->wait());
    try {
        // The task's exception does not come out directly; it is wrapped, and the original is
        // reached through getCause.
        bad->wait();
        FAIL();
    } catch (const ExecutionException& e) {
        EXPECT_EQ(errorToString(e.getCause()), "IOException: task failed");
    }
    // A run that failed still counts as done.
    EXPECT_TRUE(bad->isDone());
}

TEST(ExecutorService, ReusesIdleWorkersAndGrowsForParallelWork) {
    ExecutorService pool("grow-test");
    std::string name;
    for (int i = 0; i < 10; ++i) {
        // The task writes to a local by reference, which is fine because wait returns only after
        // the task has run.
        pool.submit([&] { name = Threads::currentName(); })->wait();
        // The handle completes just before the worker is idle again.
        waitUntilAsleep("grow-test");
    }
    // Ten runs one after another must share the first worker.
    EXPECT_EQ(pool.threadCount(), 1u);
    EXPECT_EQ(name, "grow-test-1");

    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::shared_ptr<ExecutorService::RunHandle>> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(pool.submit([&] {
            // Waiting on the condition variable releases the mutex, which lets the other tasks
            // enter and count themselves.
            std::unique_lock<std::mutex> g(m);
            ++arrived;
            cv.notify_all();
            // All four must be running at once for any of them to finish.
            cv.wait_for(g, std::chrono::seconds(10), [&] { return arrived == 4; });
        }));
    for (auto& h : handles) h->wait();
    EXPECT_EQ(arrived, 4);
    // The idle worker takes one task and three new workers take the rest. The time limit above
    // keeps the test from hanging if the tasks were run one by one, and this count would then show
    // it.
    EXPECT_EQ(pool.threadCount(), 4u);
}

TEST(ExecutorService, IdleWorkersEndAfterTheKeepAlive) {
    ExecutorService pool("idle-test", std::chrono::milliseconds(30));
    pool.submit([] {})->wait();
    // Polls for at most 2000 * 5 ms = 10 seconds, far beyond the 30 ms keep-alive, so a slow
    // machine does not fail the test.
    for (int i = 0; i < 2000 && pool.threadCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pool.threadCount(), 0u);
    pool.submit([] {})->wait();  // a new worker starts
}

TEST(ExecutorService, ShutdownRefusesNewWorkAndLetsSubmittedWorkFinish) {
    ExecutorService pool("stop-test");
    std::atomic<bool> finished{false};
    // Sleeps long enough to still be unfinished when shutdown is called.
    auto slow = pool.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    pool.shutdown();
    EXPECT_TRUE(pool.isShutdown());
    EXPECT_THROW(pool.submit([] {}), RejectedExecutionException);
    EXPECT_TRUE(pool.awaitTermination(std::chrono::seconds(5)));
    EXPECT_TRUE(finished.load());
    // Termination means that the workers are gone too, not only that the tasks are done.
    EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(ExecutorService, ASubmissionRefusedForWantOfAThreadLeavesNothingQueued) {
    ExecutorService pool("refuse-test");
    // Atomic because a worker thread could set it while the test thread reads it.
    std::atomic<bool> refusedRan{false};
    {
        // Thread starts fail for as long as this object lives; the block ends before the next
        // submission, which needs a thread.
        Threads::RefuseStartsForTesting refuse;
        try {
            pool.submit([&] { refusedRan = true; });
            FAIL() << "accepted without a thread";
        } catch (const RejectedExecutionException& e) {
            // std::system_error is what std::thread throws when no thread can be started, and it
            // is kept as the cause.
            EXPECT_EQ(errorTypeName(e.getCause()), "std::system_error");
        }
    }
    EXPECT_EQ(pool.threadCount(), 0u);
    pool.submit([] {})->wait();  // a new worker finds only its own job
    pool.shutdown();
    // The flag can be judged only after every worker has finished, as a leftover job might
    // otherwise still run later.
    ASSERT_TRUE(pool.awaitTermination(std::chrono::seconds(10)));
    EXPECT_FALSE(refusedRan.load());
}

TEST(ExecutorServiceDeathTest, TheSharedPoolEndsWithTheShutdownHooks) {
    // This style runs the test binary afresh for the child instead of only forking, which matters
    // in a process that has already started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if pool threads were seen before the hooks, none remain after
    // them and a new task is refused. Otherwise the code is 10 plus the number of threads left.
    // Using _Exit skips static destructors, so they cannot affect the result.
    EXPECT_EXIT(
        {
            auto& pool = ExecutorService::shared();
            for (int i = 0; i < 3; ++i) pool.submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
            int before = 0;  // a new thread names itself once it runs
            for (int i = 0; i < 5000 && (before = threadsNamed("ssh-executor")) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ShutdownHooks::runAll();
            int after = threadsNamedAfterJoin("ssh-executor");
            bool refused = false;
            try {
                pool.submit([] {});
            } catch (const RejectedExecutionException&) {
                refused = true;
            }
            std::_Exit(before >= 1 && after == 0 && refused ? 0 : 10 + after);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
