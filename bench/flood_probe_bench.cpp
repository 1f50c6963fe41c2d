// The host-key probe against a scripted server that floods and never reads, next to OpenSSH's
// client under the same flood: for each flood a fresh server sends up to MEGABYTES of it at the
// point where both clients wait (inside the first key exchange, or while the answer to the "none"
// request is due) and closes once the client has closed or has stopped reading for 3 s. Each
// client is a child of its own, measured by wait4: peak resident set and CPU (user + system).
// The pairs run one after the other (probe, then ssh, PAIRS times); the medians are printed with
// the range and the ratio probe / ssh.
//
//   flood_probe_bench [MEGABYTES [PAIRS]]      (default 100 and 3)
//   flood_probe_bench probe PORT               (the probe itself: the library's probe path)
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cli/SshHostKeyResolver.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Exceptions.h"
#include "common/util/Processes.h"
#include "support/Bytes.h"
#include "support/ScriptedSshServer.h"

using namespace quorlin;

namespace {

using test::payloadOf;

ssh::KexInitLists lenientLists() {
    return {"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
            "none", "none", "", "", false};
}

struct Flood {
    const char* name;
    bool inKeyExchange;  // else once the first authentication request has come
    std::vector<std::uint8_t> payload;
};

std::vector<Flood> floods() {
    const std::string longName(64 * 1024, 'n');
    std::array<std::uint8_t, 16> cookie{};
    return {
        // 100 is unassigned and below the local range (192 and up), which OpenSSH's client refuses
        // at once: both clients answer it with UNIMPLEMENTED.
        {"unknown messages (id 100)", false, payloadOf(100, [](auto& w) { w.writeInt(0); })},
        {"local-range messages (id 200)", false, payloadOf(200, [](auto& w) { w.writeInt(0); })},
        {"id 50 inside the key exchange", true, payloadOf(50, [](auto& w) { w.writeString("root"); })},
        {"id 80 inside the key exchange", true, payloadOf(80, [](auto& w) {
             w.writeString("keepalive@openssh.com");
             w.writeBoolean(true);
         })},
        {"EXT_INFO before NEWKEYS", true, payloadOf(7, [](auto& w) {
             w.writeInt(1);
             w.writeString("server-sig-algs");
             w.writeString("ssh-ed25519");
         })},
        {"global requests, 64 KiB names", false, payloadOf(80, [&](auto& w) {
             w.writeString(longName);
             w.writeBoolean(true);
         })},
        {"channel opens, 64 KiB types", false, payloadOf(90, [&](auto& w) {
             w.writeString(longName);
             w.writeInt(0);
             w.writeInt(65536);
             w.writeInt(32768);
         })},
        {"repeated KEXINIT", true, ssh::encodeKexInit(cookie, lenientLists())},
    };
}

struct Run {
    double peakMiB = 0;
    double cpuSeconds = 0;
    double sentMiB = 0;
};

Run runOnce(const Flood& flood, std::size_t bytes, const common::SshKeyPair& hostKey,
            const std::function<std::vector<std::string>(int port)>& client) {
    Run run;
    test::ScriptedSshServer server([&](test::ScriptedSshConnection& c) {
        c.exchangeIdentification();
        c.exchangeKexInit(lenientLists());
        if (!flood.inKeyExchange) {
            c.serverKeyExchange(hostKey, "ssh-ed25519");
            c.acceptService();
            c.readPacketNumbered(50);
        }
        run.sentMiB = static_cast<double>(c.flood(flood.payload, bytes).sent) / (1024 * 1024);
    });
    const pid_t pid = common::process::spawn(client(server.port()), common::process::Output{});
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    server.finish();
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.1f-%.1f", v.front(), v.back());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "probe") {
            try {
                std::printf("%s\n", tarvel::SshHostKeyResolver::resolveHostKeyFingerprint("127.0.0.1", std::atoi(argv[2])).c_str());
                return 0;
            } catch (...) {
                return 1;
            }
        }
        const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
        const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
        const auto hostKey = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
        const std::string self = argv[0];
        const auto probe = [&](int port) { return std::vector<std::string>{self, "probe", std::to_string(port)}; };
        const auto openssh = [](int port) {
            return std::vector<std::string>{"ssh", "-F", "/dev/null", "-p", std::to_string(port), "-o", "BatchMode=yes",
                                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                            "-o", "ConnectTimeout=30", "tarvel-probe@127.0.0.1", "true"};
        };
        std::printf("Floods of %zu MiB from a server that never reads; %d pairs, medians (range)\n", megabytes, pairs);
        std::printf("%-32s %20s %20s %8s %16s %16s %12s %12s\n", "flood", "probe peak MiB", "ssh peak MiB", "ratio",
                    "probe CPU s", "ssh CPU s", "probe sent", "ssh sent");
        for (const auto& flood : floods()) {
            std::vector<double> probeRss, sshRss, probeCpu, sshCpu, probeSent, sshSent;
            for (int i = 0; i < pairs; ++i) {
                const Run a = runOnce(flood, megabytes << 20, hostKey, probe);
                const Run b = runOnce(flood, megabytes << 20, hostKey, openssh);
                probeRss.push_back(a.peakMiB);
                sshRss.push_back(b.peakMiB);
                probeCpu.push_back(a.cpuSeconds);
                sshCpu.push_back(b.cpuSeconds);
                probeSent.push_back(a.sentMiB);
                sshSent.push_back(b.sentMiB);
            }
            char rss[2][48], cpu[2][48];
            std::snprintf(rss[0], sizeof rss[0], "%.1f (%s)", median(probeRss), spread(probeRss).c_str());
            std::snprintf(rss[1], sizeof rss[1], "%.1f (%s)", median(sshRss), spread(sshRss).c_str());
            std::snprintf(cpu[0], sizeof cpu[0], "%.2f", median(probeCpu));
            std::snprintf(cpu[1], sizeof cpu[1], "%.2f", median(sshCpu));
            std::printf("%-32s %20s %20s %8.2f %16s %16s %9.1f MiB %9.1f MiB\n", flood.name, rss[0], rss[1],
                        median(probeRss) / median(sshRss), cpu[0], cpu[1], median(probeSent), median(sshSent));
            std::fflush(stdout);
        }
        return 0;
    } catch (...) {
        std::fprintf(stderr, "flood_probe_bench: %s\n", common::formatErrorChain(std::current_exception()).c_str());
        return 1;
    }
}
