// Many host-key probes at once from one process: the scale run of the certificate commands' probe
// (bench/probe_scale_bench and a smaller test). Each probe runs SshHostKeyResolver on a thread of
// its own; all start together.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace quorlin::test {

struct ConcurrentProbesResult {
    int succeeded = 0;
    std::map<std::string, int> fingerprints;  // fingerprint -> probes that reported it
    std::map<std::string, int> failures;      // error chain -> probes that failed with it
    std::chrono::duration<double> wall{};     // from the common start to the last probe's end
    int peakThreads = 0;                      // most threads of the process meanwhile (callers included)
    long peakRssKiB = 0;                      // the process's peak resident set so far (VmHWM)
};

// Runs `probes` probes of 127.0.0.1:port at once and waits for all of them.
ConcurrentProbesResult runConcurrentProbes(int port, int probes);

// The sshd_config lines that let that many unauthenticated connections in at once.
inline const char* kManyStartups = "MaxStartups 300:30:600";

}  // namespace quorlin::test
