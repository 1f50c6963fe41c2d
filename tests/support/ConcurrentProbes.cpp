/*
 * Measures how one process copes with a burst of host-key lookups. Each probe gets its own thread,
 * which blocks on a shared flag until all have been created, so thread start-up stays out of the
 * measured time. The calling thread then samples the process's thread count while the probes add
 * their outcomes to one shared result under a mutex.
 */
#include "support/ConcurrentProbes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/SshHostKeyResolver.h"
#include "common/util/Exceptions.h"
#include "support/Process.h"

namespace quorlin::test {
namespace {

// A field of /proc/self/status ("Threads", "VmHWM"), as a number; 0 when missing.
long statusField(const std::string& name) {
    const std::string status = readTextFile("/proc/self/status");
    const auto at = status.find("\n" + name + ":");
    // Skips the newline, the name and the colon, 9 characters for "Threads"; stol passes over the
    // tab and stops at the line's end or before " kB".
    return at == std::string::npos ? 0 : std::stol(status.substr(at + name.size() + 2));
}

}  // namespace

ConcurrentProbesResult runConcurrentProbes(int port, int probes) {
    ConcurrentProbesResult result;
    std::mutex lock;
    std::condition_variable go;
    bool started = false;
    // Counts down from the full number, so the sampling loop cannot end before slow threads have
    // begun.
    std::atomic<int> running{probes};
    std::chrono::steady_clock::time_point start;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(probes));
    for (int i = 0; i < probes; ++i)
        threads.emplace_back([&] {
            {
                std::unique_lock<std::mutex> g(lock);
                // The predicate lets a thread that gets here after notify_all go straight on.
                go.wait(g, [&] { return started; });
            }
            std::string fingerprint, failure;
            try {
                fingerprint = tarvel::SshHostKeyResolver::resolveHostKeyFingerprint("127.0.0.1", port);
            } catch (...) {
                failure = common::formatErrorChain(std::current_exception());
            }
            // Guards the shared maps, counters and wall; the latest finisher sets the maximum.
            std::lock_guard<std::mutex> g(lock);
            result.wall = std::max(result.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start));
            if (failure.empty()) {
                ++result.succeeded;
                ++result.fingerprints[fingerprint];
            } else {
                ++result.failures[failure];
            }
            --running;
        });
    {
        std::lock_guard<std::mutex> g(lock);
        start = std::chrono::steady_clock::now();
        started = true;
    }
    go.notify_all();
    // Samples the thread count until the last probe has ended.
    int peak = 0;
    while (running.load() > 0) {
        peak = std::max(peak, static_cast<int>(statusField("Threads")));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& t : threads) t.join();
    result.peakThreads = peak;
    result.peakRssKiB = statusField("VmHWM");
    return result;
}

}  // namespace quorlin::test
