// The certificate commands end to end, each next to the same work done with OpenSSH's tools, as
// whole processes in paired runs on loopback:
//   - the host-key probe (this program's "probe" mode: one SshHostKeyResolver probe and nothing
//     else) next to "ssh-keyscan -t ed25519";
//   - "tarvel issue" against sshd and the certificate-server double next to issue_pipeline.sh
//     (ssh-keyscan, ssh-keygen -l, ssh-keygen -t ed25519 and one curl request to the double).
// Reports the median wall time of each and the median of the pair ratios.
//
//   commands_bench [PAIRS]         sets up sshd, the double and a registered HOME, then measures
//   commands_bench serve           sets up, prints the command lines, and waits for SIGINT/SIGTERM
//   commands_bench probe HOST PORT probes once and prints the fingerprint
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "PairedRuns.h"
#include "cli/SshHostKeyResolver.h"
#include "common/util/ShutdownHooks.h"
#include "support/CertServerDouble.h"
#include "support/Peers.h"
#include "support/TarvelProcess.h"
#include "support/TempDir.h"

using namespace quorlin;

namespace {

struct Setup {
    test::CertServerDouble server;
    std::unique_ptr<test::SshdPeer> sshd;
    // ssh-keyscan prefers sntrup761x25519-sha512, whose key generation alone takes longer than
    // a whole curve25519 exchange; this server offers curve25519-sha256 only, so that both
    // probes do the same key exchange.
    std::unique_ptr<test::SshdPeer> sameKex;
    test::TempDir home;
    test::TempDir tmp;

    Setup() {
        server.setOpenSigning(true);
        sshd = std::make_unique<test::SshdPeer>(test::SshdOptions{{"TrustedUserCAKeys " + server.caPublicKeyPath()}, {}});
        sameKex = std::make_unique<test::SshdPeer>(test::SshdOptions{{"KexAlgorithms curve25519-sha256"}, {}});
        auto r = test::runTarvel(home.path(), {"init", "--poll-interval", "1", server.baseUrl()});
        if (r.exitCode != 0) throw std::runtime_error("tarvel init failed: " + r.err);
    }
    std::string port() const { return std::to_string(sshd->port()); }
    std::string sameKexPort() const { return std::to_string(sameKex->port()); }
    std::string target() const { return sshd->user() + "@127.0.0.1:" + port(); }

    std::vector<std::string> probe(const char* self, const std::string& p) const { return {self, "probe", "127.0.0.1", p}; }
    std::vector<std::string> keyscan(const std::string& p) const { return {"ssh-keyscan", "-t", "ed25519", "-p", p, "127.0.0.1"}; }
    std::vector<std::string> issue() const { return {TARVEL_BINARY, "issue", target()}; }
    std::vector<std::string> pipeline() const {
        return {"sh", TARVEL_BENCH_DIR "/issue_pipeline.sh", "127.0.0.1", port(), sshd->user(), server.baseUrl()};
    }
    std::vector<std::string> env() const { return {"HOME=" + home.path(), "TMPDIR=" + tmp.path()}; }
};

void pairs(const char* label, const std::vector<std::string>& a, const std::vector<std::string>& b,
           const std::vector<std::string>& env, int count) {
    const auto p = bench::timePairs(a, b, count, env);
    std::printf("%-34s median %7.2f ms   peer median %7.2f ms   median ratio %.3f (%d pairs)\n", label, p.a * 1000,
                p.b * 1000, p.ratio, p.count);
}

std::string quoted(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "probe" && argc == 4) {
            std::cout << tarvel::SshHostKeyResolver::resolveHostKeyFingerprint(argv[2], std::stoi(argv[3])) << std::endl;
            common::ShutdownHooks::runAll();
            return 0;
        }
        if (mode == "serve") {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            Setup s;
            std::cout << "environment: " << quoted(s.env()) << "\n"
                      << "probe:    " << quoted(s.probe(argv[0], s.port())) << "\n"
                      << "keyscan:  " << quoted(s.keyscan(s.port())) << "\n"
                      << "probe, curve25519 only:   " << quoted(s.probe(argv[0], s.sameKexPort())) << "\n"
                      << "keyscan, curve25519 only: " << quoted(s.keyscan(s.sameKexPort())) << "\n"
                      << "issue:    " << quoted(s.issue()) << "\n"
                      << "pipeline: " << quoted(s.pipeline()) << std::endl;
            int sig = 0;
            sigwait(&set, &sig);
            return 0;
        }
        const int count = mode.empty() ? 15 : std::stoi(mode);
        Setup s;
        pairs("probe vs ssh-keyscan -t ed25519", s.probe(argv[0], s.port()), s.keyscan(s.port()), s.env(), count);
        pairs("  the same, curve25519-sha256 only", s.probe(argv[0], s.sameKexPort()), s.keyscan(s.sameKexPort()),
              s.env(), count);
        pairs("tarvel issue vs pipeline", s.issue(), s.pipeline(), s.env(), count);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "commands_bench: " << e.what() << std::endl;
        return 1;
    }
}
