// Commands timed in rounds against one sshd that this program starts (the tests' fixture: its own
// folder, a free loopback port, an authorized ed25519 key), as whole processes: after a logged
// check run of each (see PairedRuns.h), A, B (, C ...), A, B, ... The first command is ours, the
// others its peers. Prints one JSON line: the label, the server's extra config lines and, per
// command, what its log says it negotiated, its median wall and CPU milliseconds and the median
// and quartiles of the round ratios ours/peer.
//
//   sshd_pairs_bench [--sshd LINE]... [--pairs N] [--label TEXT] -- COMMAND -- COMMAND [-- COMMAND]...
//   sshd_pairs_bench --kex-methods        the client's key-exchange methods, one a line
//
// A COMMAND is its argument vector, led by any of: "@exit=CODE" (the exit code it ends with when
// it works; ssh that stops after "none" ends with 255), "@says=TEXT" (a text its check run's
// output must hold, so that a command that fails early is not timed) and NAME=VALUE environment
// entries. {port}, {user} and {key} in arguments and entries become the server's port, the user
// it lets in and the private key file it accepts; "{verbose}" is "-vv" in the check run and
// dropped in the timed runs.
#include <cctype>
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

using Values = std::vector<std::pair<std::string, std::string>>;

std::string substituted(std::string arg, const Values& values) {
    for (const auto& [name, value] : values)
        for (std::size_t at; (at = arg.find(name)) != std::string::npos;) arg.replace(at, name.size(), value);
    return arg;
}

bool isEnvironmentEntry(const std::string& word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i)
        if (!(std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_' || word[i] == '.')) return false;
    return true;
}

bench::Command command(const std::vector<std::string>& words, const Values& values) {
    bench::Command c;
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        if (words[i].rfind("@exit=", 0) == 0) c.exitCode = std::atoi(words[i].c_str() + 6);
        else if (words[i].rfind("@says=", 0) == 0) c.says = words[i].substr(6);
        else if (isEnvironmentEntry(words[i])) c.env.push_back(substituted(words[i], values));
        else break;
    }
    for (; i < words.size(); ++i) c.argv.push_back(substituted(words[i], values));
    if (c.argv.empty()) throw std::invalid_argument("a command without a program");
    return c;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--sshd LINE]... [--pairs N] [--label TEXT] -- COMMAND -- COMMAND [-- COMMAND]...\n"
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
        std::vector<std::string> config;
        std::vector<std::vector<std::string>> sections;
        std::string label = "pairs";
        int pairs = 15, i = 1;
        for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            const std::string opt = argv[i];
            if (i + 1 >= argc) return usage(argv[0]);
            const std::string value = argv[++i];
            if (opt == "--sshd") config.push_back(value);
            else if (opt == "--pairs") pairs = std::atoi(value.c_str());
            else if (opt == "--label") label = value;
            else return usage(argv[0]);
        }
        for (; i < argc; ++i) {
            if (std::strcmp(argv[i], "--") == 0) sections.emplace_back();
            else sections.back().push_back(argv[i]);
        }
        if (sections.size() < 2 || pairs < 1) return usage(argv[0]);

        test::SshdPeer sshd(test::SshdOptions{config, {}});
        test::TempDir dir;
        const auto key = test::makeKey(dir, "ed25519");
        sshd.authorizeKey(key.publicLine);
        const Values values = {{"{port}", std::to_string(sshd.port())}, {"{user}", sshd.user()}, {"{key}", key.path}};
        std::vector<bench::Command> commands;
        for (const auto& s : sections) commands.push_back(command(s, values));
        const auto sides = bench::timeRounds(commands, pairs);
        std::printf("%s\n", bench::rowJson(label, commands, sides, {{"server", config}}).c_str());
        return 0;
    } catch (...) {
        std::fprintf(stderr, "sshd_pairs_bench: %s\n", common::formatErrorChain(std::current_exception()).c_str());
        return 1;
    }
}
