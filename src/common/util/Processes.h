// Child processes: started with posix_spawnp from an argument vector (never through a shell), in
// a process group of their own, with standard input reading /dev/null, no other descriptor of
// this process, default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::common::process {

// Where a started child writes.
struct Output {
    // Standard output and standard error are appended to this file (created 0600 when missing).
    // When empty, the descriptors below are used.
    std::string appendTo;
    // Descriptors that become the child's standard output and standard error; -1 is /dev/null.
    int out = -1;
    int err = -1;
};

// Starts argv[0] (looked up on PATH unless it holds a '/') with the arguments that follow. Each
// "NAME=value" of extraEnv is added to, or replaces its name in, the inherited environment.
// Returns the child's pid; the caller reaps it. A program that cannot be started raises
// IOException "Cannot run program "<name>": <reason>"; an empty argv IllegalArgumentException.
pid_t spawn(const std::vector<std::string>& argv, const Output& output,
            const std::vector<std::string>& extraEnv = {});

struct Options {
    // After this long the child's process group is killed (SIGKILL) and the child reaped.
    std::chrono::milliseconds timeout{60000};
    // Bytes kept of each stream; what comes after is read and dropped, so the child never blocks.
    std::size_t maxOutput = 1 << 20;
    // Standard error into the same capture as standard output, in the order written.
    bool mergeErrorOutput = false;
    std::vector<std::string> extraEnv;
    // Asked at least every 100 ms while the child runs (and at once after a signal handler ran):
    // when it answers true the child's process group is killed (SIGKILL), the child reaped, and
    // Result::stopped set. A caller that notes signals in a handler stops its child with it.
    std::function<bool()> stopWhen;
};

struct Result {
    std::optional<int> exitCode;  // when the program ended by itself
    std::optional<int> signal;    // the signal that ended it (SIGKILL after a time-out)
    bool timedOut = false;
    bool stopped = false;         // Options::stopWhen answered true
    bool truncated = false;       // output beyond Options::maxOutput was dropped
    std::string output;           // standard output (with standard error when merged)
    std::string errorOutput;      // standard error when not merged
    // The exit code, or 128 plus the signal number, as a shell reports it.
    int status() const { return exitCode ? *exitCode : signal ? 128 + *signal : -1; }
};

// Runs a program to its end (or its time-out, or until stopWhen asks) and returns how it ended and
// what it wrote.
// Raises what spawn raises when the program cannot be started.
Result run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace quorlin::common::process
