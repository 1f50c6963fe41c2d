// Host-key probes at once from one process against one sshd that lets them all in
// (MaxStartups 300:30:600): each probe is SshHostKeyResolver on a thread of its own, all started
// together. Prints the wall time from the common start to the last probe's end, the most threads
// the process had meanwhile (the callers' own included) and its peak resident set.
//
//   probe_scale_bench [PROBES [PORT]]     (default 200; PORT: an sshd already running on loopback)
//   probe_scale_bench --pairs N [PROBES]  next to ssh-keyscan with as many lines of the same host
//
// Exits 0 when every probe reported the server's host key. With --pairs it starts an sshd that
// offers curve25519-sha256 only and times, as whole processes in rounds (PairedRuns.h), itself
// with PROBES probes next to "ssh-keyscan -t ed25519 -f LIST" whose list names the server PROBES
// times; it prints one JSON line with the medians, the ratios and how many keys each side
// reported in its worst and best round.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <iterator>
#include <regex>

#include "PairedRuns.h"
#include "common/util/Exceptions.h"
#include "support/ConcurrentProbes.h"
#include "support/Peers.h"

using namespace quorlin;

namespace {

// Ours reports "N probes: K succeeded"; ssh-keyscan prints one line per key it got
// ("[127.0.0.1]:PORT ssh-ed25519 AAAA...").
int succeeded(const std::string& output, bool ours) {
    if (ours) {
        static const std::regex line(R"(probes: (\d+) succeeded)");
        std::smatch m;
        return std::regex_search(output, m, line) ? std::stoi(m[1]) : 0;
    }
    static const std::regex key(R"((^|\n)\S+ ssh-ed25519 )");
    return static_cast<int>(std::distance(std::sregex_iterator(output.begin(), output.end(), key), std::sregex_iterator()));
}

int paired(const char* self, int pairs, int probes) {
    test::SshdPeer sshd(test::SshdOptions{{test::kManyStartups, "KexAlgorithms curve25519-sha256"}, {}});
    test::TempDir dir;
    std::string list;
    for (int i = 0; i < probes; ++i) list += "127.0.0.1\n";
    test::writeTextFile(dir.file("hosts"), list, 0600);
    const std::string port = std::to_string(sshd.port());
    bench::Command ours{{self, std::to_string(probes), port}};
    bench::Command keyscan{{"ssh-keyscan", "-t", "ed25519", "-p", port, "-f", dir.file("hosts")}};
    ours.logged = keyscan.logged = false;
    const auto sides = bench::timeRounds({ours, keyscan}, pairs, true);
    nlohmann::ordered_json extra;
    extra["server"] = {test::kManyStartups, "KexAlgorithms curve25519-sha256"};
    extra["probes"] = probes;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        std::vector<int> counts;
        for (const auto& out : sides[i].outputs) counts.push_back(succeeded(out, i == 0));
        extra[i == 0 ? "ours_succeeded" : "peer_succeeded"] = {*std::min_element(counts.begin(), counts.end()),
                                                              *std::max_element(counts.begin(), counts.end())};
    }
    const std::string& last = sides[0].outputs.back();
    extra["ours_report"] = last.substr(0, last.find('\n'));
    std::printf("%s\n", bench::rowJson("200 probes at once", {ours, keyscan}, sides, extra).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 3 && std::strcmp(argv[1], "--pairs") == 0)
            return paired(argv[0], std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 200);
        const int probes = argc > 1 ? std::atoi(argv[1]) : 200;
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
