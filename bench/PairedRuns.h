// Whole processes timed in rounds next to their peers: after one check run of each command, the
// commands run in turn, A, B (, C ...), A, B, ..., and each keeps its median wall and CPU time
// (user and system, its children included) while the ratios A/B (A/C ...) are taken round by
// round, so that they hold while the machine's speed drifts. Shared by the bench programs that
// time a command next to its peer.
//
// The check run is also the warm-up and says what each command negotiated, read from the
// command's own log: it runs with the library's debug log on standard error and with every
// "{verbose}" argument replaced by "-vv" (OpenSSH's tools), and what the log names (key exchange,
// group-exchange prime size, TCP_NODELAY set by the preload shim) is kept. Timed runs drop the
// "{verbose}" arguments and log nothing.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/util/Processes.h"

namespace quorlin::bench {

// Environment entry that makes the TCP_NODELAY preload shim say on standard error where it set
// the option (see tcp_nodelay_preload.cpp).
inline constexpr const char* kNoDelayReport = "TCP_NODELAY_PRELOAD_REPORT=1";

struct Command {
    Command() = default;
    Command(std::vector<std::string> argv_, std::vector<std::string> env_ = {}, int exitCode_ = 0, std::string says_ = {})
        : argv(std::move(argv_)), env(std::move(env_)), exitCode(exitCode_), says(std::move(says_)) {}

    std::vector<std::string> argv;  // may hold "{verbose}" arguments
    std::vector<std::string> env;   // NAME=value entries added to the inherited environment
    int exitCode = 0;               // what it exits with when it worked
    std::string says;               // a text the check run's output must hold ("": anything)
    bool logged = true;             // whether the check run logs (a run of many connections may not)
};

// What a command's log says it negotiated.
struct Negotiated {
    std::string kex;       // "" when the log names no key exchange
    int groupBits = 0;     // a group exchange's prime size, 0 when none is named
    bool noDelay = false;  // the preload shim set TCP_NODELAY on its connection

    bool sameWork(const Negotiated& o) const { return !kex.empty() && kex == o.kex && groupBits == o.groupBits; }
    std::string text() const {
        std::string s = kex.empty() ? "not in the log" : kex;
        if (groupBits) s += ", " + std::to_string(groupBits) + "-bit group";
        if (noDelay) s += ", TCP_NODELAY";
        return s;
    }
};

// Reads the negotiation from a log of this library (debug level) or of OpenSSH's tools (-vv).
// With several connections in one log the last one counts.
inline Negotiated negotiatedIn(const std::string& log) {
    Negotiated n;
    static const std::regex kex(R"((?:Negotiated Key Exchange: |kex: algorithm: )([A-Za-z0-9@._+-]+))");
    // Ours names the prime it received; OpenSSH's -vv names its size in the check of each
    // public value ("bits set: N/SIZE").
    static const std::regex ours(R"(Received (\d+) bit DH prime)");
    static const std::regex openssh(R"(bits set: \d+/(\d+))");
    std::smatch m;
    for (auto it = log.cbegin(); std::regex_search(it, log.cend(), m, kex); it = m.suffix().first) n.kex = m[1];
    if (n.kex.find("group-exchange") != std::string::npos)
        for (const auto* re : {&ours, &openssh})
            for (auto it = log.cbegin(); std::regex_search(it, log.cend(), m, *re); it = m.suffix().first)
                n.groupBits = std::stoi(m[1]);
    n.noDelay = log.find("TCP_NODELAY set on") != std::string::npos;
    return n;
}

struct Run {
    double wall = 0, cpu = 0;  // seconds
    std::string output;        // standard output and error, when kept
};

// Runs a command to its end: its wall and CPU seconds, and its output when `keepOutput` (else it
// goes to /dev/null). `check` makes it the logged check run. Fails unless it exits as expected
// (and, when checked, says what it must).
inline Run runOnce(const Command& c, bool check, bool keepOutput) {
    std::vector<std::string> argv, env = c.env;
    for (const auto& a : c.argv)
        if (a != "{verbose}") argv.push_back(a);
        else if (check && c.logged) argv.push_back("-vv");
    if (check && c.logged) env.insert(env.end(), {"mirvane.log.console=true", "mirvane.log.console.level=DEBUG", kNoDelayReport});
    keepOutput = keepOutput || check;
    std::string file;
    common::process::Output out;
    if (keepOutput) {
        char name[] = "/tmp/paired-run-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        file = out.appendTo = name;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = common::process::spawn(argv, out, env);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    Run r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (keepOutput) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        r.output = text.str();
        std::remove(file.c_str());
    }
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode;
    if (!exited || (check && !c.says.empty() && r.output.find(c.says) == std::string::npos))
        throw std::runtime_error("run did not end as expected (wait status " + std::to_string(status) + "): " + argv[0] +
                                 (check ? "\n" + r.output : ""));
    return r;
}

inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}
inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

struct Side {
    Negotiated negotiated;              // from the check run
    std::vector<double> walls, cpus;    // seconds, one per round
    std::vector<double> ratios;         // the first command's wall over this one's, per round
    std::vector<std::string> outputs;   // per round, when kept
};

// `count` rounds of every command after its check run; the first command is ours, the others its
// peers.
inline std::vector<Side> timeRounds(const std::vector<Command>& commands, int count, bool keepOutputs = false) {
    std::vector<Side> sides(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) sides[i].negotiated = negotiatedIn(runOnce(commands[i], true, true).output);
    for (int round = 0; round < count; ++round)
        for (std::size_t i = 0; i < commands.size(); ++i) {
            auto r = runOnce(commands[i], false, keepOutputs);
            sides[i].walls.push_back(r.wall);
            sides[i].cpus.push_back(r.cpu);
            if (keepOutputs) sides[i].outputs.push_back(std::move(r.output));
            if (i > 0) sides[i].ratios.push_back(sides[0].walls.back() / r.wall);
        }
    return sides;
}

// One row of results as a JSON object on one line: the label, the rounds, and for each command
// its program, what it negotiated, its median wall and CPU milliseconds and (for a peer) the
// median and quartiles of the round ratios.
inline std::string rowJson(const std::string& label, const std::vector<Command>& commands, const std::vector<Side>& sides,
                           const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json row;
    row["label"] = label;
    row["rounds"] = sides.empty() ? 0 : sides[0].walls.size();
    row["sides"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const auto& s = sides[i];
        nlohmann::ordered_json side;
        std::string program = commands[i].argv.empty() ? "" : commands[i].argv[0];
        side["program"] = program.substr(program.find_last_of('/') + 1);
        side["env"] = commands[i].env;
        side["negotiated"] = {{"kex", s.negotiated.kex}, {"group_bits", s.negotiated.groupBits},
                              {"tcp_nodelay", s.negotiated.noDelay}, {"text", s.negotiated.text()}};
        side["same_work_as_ours"] = s.negotiated.sameWork(sides[0].negotiated);
        side["wall_ms"] = median(s.walls) * 1000;
        side["cpu_ms"] = median(s.cpus) * 1000;
        if (i > 0)
            side["ratio"] = {{"median", median(s.ratios)}, {"p25", quantile(s.ratios, 0.25)}, {"p75", quantile(s.ratios, 0.75)},
                             {"min", quantile(s.ratios, 0)}, {"max", quantile(s.ratios, 1)}};
        row["sides"].push_back(side);
    }
    for (const auto& [key, value] : extra.items()) row[key] = value;
    return row.dump();
}

}  // namespace quorlin::bench
