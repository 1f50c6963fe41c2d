// The process runner: exit codes and signals, captured and bounded output, the time-out that
// kills the child's whole process group, and what the child does not get from us.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/util/Exceptions.h"
#include "common/util/Processes.h"
#include "common/util/Text.h"
#include "support/Process.h"

using namespace quorlin::common;
using namespace std::chrono_literals;

namespace {

process::Result sh(const std::string& script, process::Options options = {}) {
    return process::run({"sh", "-c", script}, options);
}

// Whether the process has ended (gone, or a zombie left for its new parent to reap).
bool ended(pid_t pid) {
    std::string stat = quorlin::test::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

bool goneWithin(pid_t pid, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

TEST(Processes, ExitCodesSignalsAndOutput) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<int> exitCode;
        std::optional<int> signal;
        int status;
    } cases[] = {
        {{"true"}, 0, std::nullopt, 0},
        {{"false"}, 1, std::nullopt, 1},
        {{"sh", "-c", "exit 7"}, 7, std::nullopt, 7},
        {{"sh", "-c", "kill -TERM $$"}, std::nullopt, SIGTERM, 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        auto r = process::run(c.argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.argv.back();
        EXPECT_EQ(r.signal, c.signal) << c.argv.back();
        EXPECT_EQ(r.status(), c.status) << c.argv.back();
        EXPECT_FALSE(r.timedOut);
    }

    // Arguments reach the program as they are: no shell sees them.
    auto echo = process::run({"printf", "%s|", "a b", "$HOME", "'; exit 3"});
    EXPECT_EQ(echo.output, "a b|$HOME|'; exit 3|");
    EXPECT_EQ(echo.exitCode, 0);

    auto apart = sh("echo out; echo err >&2");
    EXPECT_EQ(apart.output, "out\n");
    EXPECT_EQ(apart.errorOutput, "err\n");
    process::Options merged;
    merged.mergeErrorOutput = true;
    auto together = sh("echo out; echo err >&2; echo again", merged);
    EXPECT_EQ(together.output, "out\nerr\nagain\n");
    EXPECT_TRUE(together.errorOutput.empty());

    process::Options env;
    env.extraEnv = {"QUORLIN_RUNNER_TEST=set", "HOME=/elsewhere"};
    EXPECT_EQ(sh("echo $QUORLIN_RUNNER_TEST $HOME", env).output, "set /elsewhere\n");
}

TEST(Processes, OutputIsBoundedAndTheChildNeverBlocks) {
    process::Options options;
    options.maxOutput = 1000;
    // 8 MiB is far more than a pipe holds: the child ends only if the rest is read and dropped.
    auto r = process::run({"head", "-c", "8388608", "/dev/zero"}, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output.size(), 1000u);
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(r.timedOut);

    options.maxOutput = 0;
    auto none = sh("echo dropped; echo dropped >&2", options);
    EXPECT_TRUE(none.output.empty() && none.errorOutput.empty());
    EXPECT_TRUE(none.truncated);
    EXPECT_FALSE(sh("true").truncated);
}

TEST(Processes, TimeOutKillsTheProcessGroupAndReaps) {
    process::Options options;
    options.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    // The shell starts a second process that keeps the output pipe open and prints its pid.
    auto r = sh("sleep 30 & echo $!; sleep 30", options);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.exitCode);
    EXPECT_LT(took, 10s);
    auto background = static_cast<pid_t>(text::parseInt(text::trim(r.output)));
    EXPECT_TRUE(goneWithin(background, 5s)) << "the child's own child survived the time-out";

    // A child that ends by itself but leaves a process holding its output: the time-out ends
    // that process too, and the child's own exit code is kept.
    auto left = sh("sleep 30 & exit 4", options);
    EXPECT_TRUE(left.timedOut);
    EXPECT_EQ(left.exitCode, 4);
}

TEST(Processes, AStopAskedForKillsTheProcessGroupAtOnce) {
    process::Options options;
    const auto start = std::chrono::steady_clock::now();
    options.stopWhen = [&] { return std::chrono::steady_clock::now() - start > 200ms; };
    auto r = sh("sleep 30 & echo $!; sleep 30", options);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    auto background = static_cast<pid_t>(text::parseInt(text::trim(r.output)));
    EXPECT_TRUE(goneWithin(background, 5s)) << "the child's own child survived the stop";
    // Never asked to stop: the program runs to its end.
    process::Options never;
    never.stopWhen = [] { return false; };
    auto ended = sh("exit 3", never);
    EXPECT_FALSE(ended.stopped);
    EXPECT_EQ(ended.exitCode, 3);
}

TEST(Processes, ChildGetsNoDescriptorOfOursAndReadsNothing) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);  // without close-on-exec on purpose
    std::string script = "for fd in " + std::to_string(p[0]) + " " + std::to_string(p[1]) +
                         "; do [ -e /proc/$$/fd/$fd ] && echo inherited $fd; done; readlink /proc/$$/fd/0; cat";
    auto r = sh(script);
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(r.output, "/dev/null\n");  // and cat ended at once: standard input is at its end
    EXPECT_EQ(r.exitCode, 0);
}

TEST(Processes, MissingProgramsAndEmptyCommandsAreRefused) {
    for (const std::string& program : {std::string("quorlin-no-such-program"), std::string("/nonexistent/tool")}) {
        try {
            process::run({program, "x"});
            ADD_FAILURE() << program;
        } catch (const IOException& e) {
            EXPECT_EQ(e.getMessage().value_or(""), "Cannot run program \"" + program + "\": No such file or directory");
        }
    }
    EXPECT_THROW(process::run({}), IllegalArgumentException);
}
