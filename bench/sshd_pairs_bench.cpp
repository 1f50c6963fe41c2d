// Two commands timed in pairs against one sshd that this program starts (the tests' fixture: its
// own folder, a free loopback port, an authorized ed25519 key), as whole processes: A, B, A, B, ...
// after a warm-up of each. Prints one tab-separated line: the label, the median wall
// milliseconds of A and of B, the median of the pair ratios A/B, and the number of pairs.
//
//   sshd_pairs_bench [--sshd LINE]... [--pairs N] [--label TEXT] [--b-exit CODE] [--b-says TEXT]
//                    -- A ARGS... -- B ARGS...
//   sshd_pairs_bench --kex-methods        the client's key-exchange methods, one a line
//
// {port}, {user} and {key} in the arguments become the server's port, the user it lets in and the
// private key file it accepts. --b-exit is the exit code B ends with when it works (ssh that
// stops after "none" ends with 255); --b-says is a text B's output must then hold, checked on the
// warm-up run, so that a B that fails early is not timed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PairedRuns.h"
#include "client/ClientFixtures.h"
#include "client/SshClientContext.h"
#include "common/util/Exceptions.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/Text.h"
#include "support/Peers.h"

using namespace quorlin;

namespace {

std::vector<std::string> substituted(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& values) {
    for (auto& arg : argv)
        for (const auto& [name, value] : values)
            for (std::size_t at; (at = arg.find(name)) != std::string::npos;) arg.replace(at, name.size(), value);
    return argv;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--sshd LINE]... [--pairs N] [--label TEXT] [--b-exit CODE] [--b-says TEXT] -- A... -- B...\n"
                 "       %s --kex-methods\n",
                 self, self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2 && std::strcmp(argv[1], "--kex-methods") == 0) {
            client::SshClientContext context(common::SecurityLevel::WEAK);
            for (const auto& m : common::text::split(context.supportedKeyExchanges().list(std::nullopt), ",", false))
                std::printf("%s\n", m.c_str());
            common::ShutdownHooks::runAll();
            return 0;
        }
        std::vector<std::string> config, a, b;
        std::string label = "pairs", bSays;
        int pairs = 15, bExit = 0, i = 1;
        for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            const std::string opt = argv[i];
            if (i + 1 >= argc) return usage(argv[0]);
            const std::string value = argv[++i];
            if (opt == "--sshd") config.push_back(value);
            else if (opt == "--pairs") pairs = std::atoi(value.c_str());
            else if (opt == "--label") label = value;
            else if (opt == "--b-exit") bExit = std::atoi(value.c_str());
            else if (opt == "--b-says") bSays = value;
            else return usage(argv[0]);
        }
        for (++i; i < argc && std::strcmp(argv[i], "--") != 0; ++i) a.push_back(argv[i]);
        for (++i; i < argc; ++i) b.push_back(argv[i]);
        if (a.empty() || b.empty() || pairs < 1) return usage(argv[0]);

        test::SshdPeer sshd(test::SshdOptions{config, {}});
        test::TempDir dir;
        const auto key = test::makeKey(dir, "ed25519");
        sshd.authorizeKey(key.publicLine);
        const std::vector<std::pair<std::string, std::string>> values = {
            {"{port}", std::to_string(sshd.port())}, {"{user}", sshd.user()}, {"{key}", key.path}};
        a = substituted(a, values);
        b = substituted(b, values);
        if (!bSays.empty()) {
            common::process::Options options;
            options.mergeErrorOutput = true;
            const auto r = common::process::run(b, options);
            if (r.status() != bExit || r.output.find(bSays) == std::string::npos)
                throw std::runtime_error("B did not end as expected (status " + std::to_string(r.status()) + "):\n" + r.output);
        }
        const auto p = bench::timePairs(a, b, pairs, {}, bExit);
        std::printf("%s\t%.2f\t%.2f\t%.3f\t%d\n", label.c_str(), p.a * 1000, p.b * 1000, p.ratio, p.count);
        return 0;
    } catch (...) {
        std::fprintf(stderr, "sshd_pairs_bench: %s\n", common::formatErrorChain(std::current_exception()).c_str());
        return 1;
    }
}
