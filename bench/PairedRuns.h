// Whole processes timed in pairs: A, B, A, B, ... after one warm-up run of each, with the median
// wall time of each side and the median of the pair ratios A/B (pairing keeps the ratio
// meaningful while the machine's speed drifts). Shared by the bench programs that time a command
// next to its peer.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/util/Processes.h"

namespace quorlin::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Wall seconds of one run to its end, its output dropped; fails unless it exits with `exitCode`.
inline double timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                       int exitCode = 0) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = common::process::spawn(argv, {}, env);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != exitCode)
        throw std::runtime_error("run failed (status " + std::to_string(status) + "): " + argv[0]);
    return seconds;
}

struct Pairs {
    double a = 0, b = 0, ratio = 0;  // median seconds of each side, median of the ratios A/B
    int count = 0;
};

// `count` pairs after a warm-up of each side; `bExit` is the exit code B ends with when it works.
inline Pairs timePairs(const std::vector<std::string>& a, const std::vector<std::string>& b, int count,
                       const std::vector<std::string>& env = {}, int bExit = 0) {
    timedRun(a, env);
    timedRun(b, env, bExit);
    std::vector<double> ta, tb, ratio;
    for (int i = 0; i < count; ++i) {
        ta.push_back(timedRun(a, env));
        tb.push_back(timedRun(b, env, bExit));
        ratio.push_back(ta.back() / tb.back());
    }
    return {median(ta), median(tb), median(ratio), count};
}

}  // namespace quorlin::bench
