// The certificate commands end to end, each next to the same work done with OpenSSH's tools, as
// whole processes in rounds on loopback (see PairedRuns.h):
//   - the host-key probe (this program's "probe" mode: one SshHostKeyResolver probe and nothing
//     else) next to "ssh-keyscan -t ed25519";
//   - "tarvel issue" against sshd and the certificate-server double next to issue_pipeline.sh
//     (ssh-keyscan, ssh-keygen -l, ssh-keygen -t ed25519 and one curl request to the double).
// Each runs against an sshd that offers curve25519-sha256 only, so that both sides do the same
// key exchange, and against one with sshd's default list, where ssh-keyscan takes a
// post-quantum exchange that this client does not offer. Prints one JSON line per row: what each
// side's log says it negotiated, median wall and CPU milliseconds, the ratios ours/peer.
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
    // Offers curve25519-sha256 only: ssh-keyscan would otherwise take sntrup761x25519-sha512,
    // whose key generation alone takes longer than a whole curve25519 exchange.
    std::unique_ptr<test::SshdPeer> sameKex;
    test::TempDir home;
    test::TempDir tmp;

    Setup() {
        server.setOpenSigning(true);
        const std::string ca = "TrustedUserCAKeys " + server.caPublicKeyPath();
        sshd = std::make_unique<test::SshdPeer>(test::SshdOptions{{ca}, {}});
        sameKex = std::make_unique<test::SshdPeer>(test::SshdOptions{{"KexAlgorithms curve25519-sha256", ca}, {}});
        auto r = test::runTarvel(home.path(), {"init", "--poll-interval", "1", server.baseUrl()});
        if (r.exitCode != 0) throw std::runtime_error("tarvel init failed: " + r.err);
    }
    std::vector<std::string> env() const { return {"HOME=" + home.path(), "TMPDIR=" + tmp.path()}; }
    bench::Command probe(const char* self, const test::SshdPeer& s) const {
        return {{self, "probe", "127.0.0.1", std::to_string(s.port())}, env()};
    }
    bench::Command keyscan(const test::SshdPeer& s) const {
        return {{"ssh-keyscan", "{verbose}", "-t", "ed25519", "-p", std::to_string(s.port()), "127.0.0.1"}, env(), 0,
                "ssh-ed25519"};
    }
    bench::Command issue(const test::SshdPeer& s) const {
        return {{TARVEL_BINARY, "issue", s.user() + "@127.0.0.1:" + std::to_string(s.port())}, env()};
    }
    bench::Command pipeline(const test::SshdPeer& s) const {
        return {{"sh", TARVEL_BENCH_DIR "/issue_pipeline.sh", "127.0.0.1", std::to_string(s.port()), s.user(),
                 server.baseUrl(), "{verbose}"},
                env()};
    }
};

void row(const char* label, const std::string& server, const bench::Command& ours, const bench::Command& peer,
         int count) {
    const auto sides = bench::timeRounds({ours, peer}, count);
    std::printf("%s\n", bench::rowJson(label, {ours, peer}, sides, {{"server", server}}).c_str());
    std::fflush(stdout);
}

std::string quoted(const bench::Command& c) {
    std::string s;
    for (const auto& a : c.argv)
        if (a != "{verbose}") s += (s.empty() ? "" : " ") + a;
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
            std::cout << "environment: " << s.env()[0] << " " << s.env()[1] << "\n"
                      << "probe:    " << quoted(s.probe(argv[0], *s.sshd)) << "\n"
                      << "keyscan:  " << quoted(s.keyscan(*s.sshd)) << "\n"
                      << "probe, curve25519 only:   " << quoted(s.probe(argv[0], *s.sameKex)) << "\n"
                      << "keyscan, curve25519 only: " << quoted(s.keyscan(*s.sameKex)) << "\n"
                      << "issue:    " << quoted(s.issue(*s.sshd)) << "\n"
                      << "pipeline: " << quoted(s.pipeline(*s.sshd)) << "\n"
                      << "issue, curve25519 only:    " << quoted(s.issue(*s.sameKex)) << "\n"
                      << "pipeline, curve25519 only: " << quoted(s.pipeline(*s.sameKex)) << std::endl;
            int sig = 0;
            sigwait(&set, &sig);
            return 0;
        }
        const int count = mode.empty() ? 15 : std::stoi(mode);
        Setup s;
        const std::string same = "KexAlgorithms curve25519-sha256", stock = "sshd's default KexAlgorithms";
        row("probe", same, s.probe(argv[0], *s.sameKex), s.keyscan(*s.sameKex), count);
        row("issue", same, s.issue(*s.sameKex), s.pipeline(*s.sameKex), count);
        row("probe", stock, s.probe(argv[0], *s.sshd), s.keyscan(*s.sshd), count);
        row("issue", stock, s.issue(*s.sshd), s.pipeline(*s.sshd), count);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "commands_bench: " << e.what() << std::endl;
        return 1;
    }
}
