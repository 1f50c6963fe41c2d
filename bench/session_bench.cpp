// 1 GiB from sshd to this client over a "session" channel running `head -c 1G /dev/zero`, per
// cipher, next to OpenSSH's own client doing the same (`ssh -c <cipher> ... >/dev/null`).
//
// BM_Session/<cipher>: one transfer by this client (connect, key exchange, login, transfer, close)
// with MiB/s and CPU milliseconds per MiB. BM_PairedWithOpenSsh/<cipher>: pairs (five, or
// SESSION_BENCH_PAIRS), this client then ssh, with each side's median rate and CPU seconds per GiB
// (ours: this process; ssh: its own user and system time) and the median ratio of the two
// transfer rates (above 1: this client is faster).
//
// Without settings the program starts an sshd of its own on a free loopback port. With
// SESSION_BENCH_PORT (and SESSION_BENCH_IDENTITY, the private key that sshd accepts) it uses that
// server instead, so that one transfer can be timed as a whole process next to ssh's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SessionChannel.h"
#include "client/ClientFixtures.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/util/Processes.h"
#include "ssh/connection/Connection.h"
#include "support/Peers.h"

using namespace quorlin;

namespace {

constexpr std::int64_t kTotal = 1LL << 30;
constexpr const char* kCommand = "head -c 1G /dev/zero";

struct Cipher {
    const char* name;
    const char* mac;  // null: the cipher authenticates itself
};
const Cipher kCiphers[] = {{"aes128-gcm@openssh.com", nullptr},
                           {"chacha20-poly1305@openssh.com", nullptr},
                           {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"}};

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The server: given by the environment, or an sshd of our own with a key made for it.
struct Server {
    int port = 0;
    std::string identity;
    std::unique_ptr<test::TempDir> dir;
    std::unique_ptr<test::SshdPeer> sshd;

    static Server& get() {
        static Server* server = [] {
            auto* s = new Server();
            if (const char* port = std::getenv("SESSION_BENCH_PORT")) {
                s->port = std::atoi(port);
                const char* identity = std::getenv("SESSION_BENCH_IDENTITY");
                s->identity = identity ? identity : "";
            } else {
                s->dir = std::make_unique<test::TempDir>();
                s->sshd = std::make_unique<test::SshdPeer>();
                s->identity = test::makeKey(*s->dir, "ed25519").path;
                s->sshd->authorizeKey(test::readTextFile(s->identity + ".pub"));
                s->port = s->sshd->port();
            }
            return s;
        }();
        return *server;
    }
};

common::SshKeyPair identityKey(const std::string& path) {
    const std::string text = test::readTextFile(path);
    return common::SshPrivateKeyFileFactory::parse(std::vector<std::uint8_t>(text.begin(), text.end()))
        ->toKeyPair(std::nullopt);
}

// One transfer by this client: seconds from the connect to the channel's close (negative when the
// transfer failed) and the process CPU seconds meanwhile.
std::pair<double, double> runOurs(const Cipher& cipher) {
    auto& server = Server::get();
    auto context = test::acceptingContext();
    context->setPreferredCipherCS(cipher.name);
    context->setPreferredCipherSC(cipher.name);
    if (cipher.mac) {
        context->setPreferredMacCS(cipher.mac);
        context->setPreferredMacSC(cipher.mac);
    }
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto client = test::connectTo(server.port, context, test::currentUserName(), {identityKey(server.identity)});
    // Counted and dropped as it arrives, as ssh writing to /dev/null does.
    auto channel = std::make_shared<bench::SessionChannel>(true);
    bool ok = channel->openOn(*client->getConnection()->getConnectionProtocol(), 20000) && channel->exec(kCommand, 20000);
    if (ok) ok = channel->getCloseFuture()->waitFor(300000).isDone() && channel->received() == kTotal;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    client->close();
    return {ok ? seconds : -1, cpu};
}

// One transfer by OpenSSH's client, its output to /dev/null: wall seconds (negative when it
// failed) and its CPU seconds.
std::pair<double, double> runOpenSsh(const Cipher& cipher) {
    auto& server = Server::get();
    std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                     "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", server.identity,
                                     "-c", cipher.name, "-p", std::to_string(server.port)};
    if (cipher.mac) {
        argv.push_back("-m");
        argv.push_back(cipher.mac);
    }
    argv.push_back("127.0.0.1");
    argv.push_back(kCommand);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = common::process::spawn(argv, common::process::Output{});
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1, cpu};
}

// CPU seconds per GiB transferred.
double perGiB(double cpuSeconds) { return cpuSeconds * static_cast<double>(1LL << 30) / static_cast<double>(kTotal); }

double mib(double seconds) { return static_cast<double>(kTotal) / (1 << 20) / seconds; }

void BM_Session(benchmark::State& state) {
    const Cipher& cipher = kCiphers[state.range(0)];
    state.SetLabel(cipher.name);
    for (auto _ : state) {
        auto [seconds, cpu] = runOurs(cipher);
        if (seconds < 0) {
            state.SkipWithError("the transfer did not complete");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["MiB_per_s"] = mib(seconds);
        state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (static_cast<double>(kTotal) / (1 << 20));
    }
}

void BM_PairedWithOpenSsh(benchmark::State& state) {
    const Cipher& cipher = kCiphers[state.range(0)];
    state.SetLabel(cipher.name);
    for (auto _ : state) {
        const char* count = std::getenv("SESSION_BENCH_PAIRS");
        const int pairs = count && std::atoi(count) > 0 ? std::atoi(count) : 5;
        std::vector<double> ratios, ours, theirs, oursCpu, theirsCpu;
        for (int i = 0; i < pairs; ++i) {
            const auto [a, aCpu] = runOurs(cipher);
            const auto [b, bCpu] = runOpenSsh(cipher);
            if (a < 0 || b < 0) {
                state.SkipWithError("a transfer did not complete");
                return;
            }
            ours.push_back(mib(a));
            theirs.push_back(mib(b));
            oursCpu.push_back(perGiB(aCpu));
            theirsCpu.push_back(perGiB(bCpu));
            ratios.push_back(b / a);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        state.SetIterationTime(1);
        state.counters["ours_MiB_per_s"] = median(ours);
        state.counters["openssh_MiB_per_s"] = median(theirs);
        state.counters["ours_cpu_s_per_GiB"] = median(oursCpu);
        state.counters["openssh_cpu_s_per_GiB"] = median(theirsCpu);
        state.counters["ratio"] = median(ratios);
        // The same in time (ours over ssh's, below 1: this client is faster), with its spread.
        std::vector<double> inTime;
        for (double r : ratios) inTime.push_back(1 / r);
        state.counters["time_ratio"] = median(inTime);
        state.counters["time_ratio_min"] = *std::min_element(inTime.begin(), inTime.end());
        state.counters["time_ratio_max"] = *std::max_element(inTime.begin(), inTime.end());
        state.counters["pairs"] = pairs;
    }
}

BENCHMARK(BM_Session)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedWithOpenSsh)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
