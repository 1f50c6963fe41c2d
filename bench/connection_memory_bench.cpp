// The heap a burst of connections leaves behind: rounds of CONNECTIONS host-key probes at once
// (each connects, runs the key exchange and disconnects, as the certificate commands' probe does)
// against one sshd that lets them all in. After each round, with every connection gone, it prints
// the heap in use (glibc's count of allocated bytes over all arenas); during the round it samples
// the heap, and prints the most it held above the start of the round per connection, with the
// idle and the allocated buffers of the engine's buffer pool.
//
//   connection_memory_bench [CONNECTIONS [ROUNDS [PORT]]]   (default 1000 connections, 5 rounds)
//
// Exits 0 when every probe of every round reported the host key.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "common/util/ByteBufferPool.h"
#include "common/util/Exceptions.h"
#include "nio/SshEngine.h"
#include "support/ConcurrentProbes.h"
#include "support/Peers.h"

using namespace quorlin;

namespace {

double heapMiB() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
        int port = argc > 3 ? std::atoi(argv[3]) : 0;
        const std::string startups = "MaxStartups " + std::to_string(connections + 100) + ":30:" +
                                     std::to_string(connections + 200);
        std::unique_ptr<test::SshdPeer> sshd;
        if (port == 0) {
            sshd = std::make_unique<test::SshdPeer>(test::SshdOptions{{startups, "KexAlgorithms curve25519-sha256"}, {}});
            port = sshd->port();
        }
        bool all = true;
        std::printf("before the first round: heap in use %.1f MiB\n", heapMiB());
        for (int round = 1; round <= rounds; ++round) {
            const double start = heapMiB();
            std::atomic<bool> running{true};
            double peak = start;
            std::thread sampler([&] {
                while (running.load()) {
                    peak = std::max(peak, heapMiB());
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            const auto r = test::runConcurrentProbes(port, connections);
            running = false;
            sampler.join();
            // Give the engine a moment to drop what the closed connections still held.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double after = heapMiB();
            auto pool = nio::SshEngine::getDefaultInstance()->getContext().getBufferPool();
            std::printf("round %d: %d/%d succeeded in %.2f s; heap in use after %.1f MiB (%zu idle engine buffers, "
                        "%zu made); peak %.1f MiB, %.1f KiB per connection above the round's start\n",
                        round, r.succeeded, connections, r.wall.count(), after, pool->getFreeBuffers(),
                        pool->getCreated(), peak, (peak - start) * 1024.0 / connections);
            for (const auto& [failure, count] : r.failures) std::printf("  %d failed: %s\n", count, failure.c_str());
            all = all && r.succeeded == connections;
        }
        return all ? 0 : 1;
    } catch (...) {
        std::fprintf(stderr, "connection_memory_bench: %s\n", common::formatErrorChain(std::current_exception()).c_str());
        return 1;
    }
}
