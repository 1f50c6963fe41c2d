// Host-key probes at once from one process against one sshd that lets them all in
// (MaxStartups 300:30:600): each probe is SshHostKeyResolver on a thread of its own, all started
// together. Prints the wall time from the common start to the last probe's end, the most threads
// the process had meanwhile (the callers' own included) and its peak resident set.
//
//   probe_scale_bench [PROBES [PORT]]     (default 200; PORT: an sshd already running on loopback)
//
// Exits 0 when every probe reported the server's host key.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "common/util/Exceptions.h"
#include "support/ConcurrentProbes.h"
#include "support/Peers.h"

using namespace quorlin;

int main(int argc, char** argv) {
    const int probes = argc > 1 ? std::atoi(argv[1]) : 200;
    try {
        std::unique_ptr<test::SshdPeer> sshd;
        int port = argc > 2 ? std::atoi(argv[2]) : 0;
        if (port == 0) {
            sshd = std::make_unique<test::SshdPeer>(test::SshdOptions{{test::kManyStartups}, {}});
            port = sshd->port();
        }
        const auto r = test::runConcurrentProbes(port, probes);
        std::printf("%d probes: %d succeeded, wall %.3f s, at most %d threads (%d callers), peak RSS %.1f MiB\n", probes,
                    r.succeeded, r.wall.count(), r.peakThreads, probes, static_cast<double>(r.peakRssKiB) / 1024);
        for (const auto& [failure, count] : r.failures) std::printf("%d failed: %s\n", count, failure.c_str());
        return r.succeeded == probes && r.fingerprints.size() == 1 ? 0 : 1;
    } catch (...) {
        std::fprintf(stderr, "probe_scale_bench: %s\n", common::formatErrorChain(std::current_exception()).c_str());
        return 1;
    }
}
