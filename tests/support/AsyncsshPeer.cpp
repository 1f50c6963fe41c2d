/*
 * Starts a Python SSH server for a test and reads back what it reports. The constructor makes the
 * host keys, writes the optional authorized_keys file and a JSON configuration into the temporary
 * folder, and returns once the script listens. From then on the two sides share only files: the
 * script appends one JSON object per line to report.jsonl, and the event methods read that file
 * anew on each call. The destructor stops the process.
 */
#include "support/AsyncsshPeer.h"

#include <sstream>
#include <thread>

#include "support/Peers.h"

namespace quorlin::test {

std::string AsyncsshPeer::defaultScript() { return std::string(TARVEL_TEST_DATA) + "/../support/asyncssh_server.py"; }

// Tries the import in a child process. An exception, for instance when the program cannot be
// started, counts as not available, so a test can skip itself.
bool AsyncsshPeer::available() {
    try {
        return runCommand({"/usr/bin/python3", "-c", "import asyncssh"}).exitCode == 0;
    } catch (const std::exception&) {
        return false;
    }
}

AsyncsshPeer::AsyncsshPeer(AsyncsshOptions options) {
    nlohmann::json config = options.config;
    // Replaces any "host_keys" of the caller's configuration, so the list names just the keys made
    // here.
    config["host_keys"] = nlohmann::json::array();
    for (const auto& type : options.hostKeyTypes) {
        if (type == "ed448")
            runChecked({"/usr/bin/python3", "-c",
                        "import sys, asyncssh\n"
                        "key = asyncssh.generate_private_key('ssh-ed448', comment='host-ed448')\n"
                        "key.write_private_key(sys.argv[1])\n"
                        "key.write_public_key(sys.argv[1] + '.pub')\n",
                        hostKeyPath(type)});
        else
            runChecked({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "host-" + type, "-f", hostKeyPath(type)});
        config["host_keys"].push_back(hostKeyPath(type));
    }
    if (!options.authorizedKeys.empty()) {
        std::string lines;
        for (const auto& l : options.authorizedKeys) lines += l + "\n";
        writeTextFile(dir_.file("authorized_keys"), lines);
        config["authorized_keys"] = dir_.file("authorized_keys");
    }
    config["report"] = dir_.file("report.jsonl");
    const std::string script = options.script.empty() ? defaultScript() : options.script;
    // The port is known only when the callback runs, so the configuration file is written there,
    // just before the command that reads it is returned.
    auto started = startListening(
        [&](int port) {
            config["port"] = port;
            writeTextFile(dir_.file("config.json"), config.dump(2));
            return std::vector<std::string>{"/usr/bin/python3", script, dir_.file("config.json")};
        },
        dir_, "asyncssh");
    port_ = started.port;
    process_ = std::move(started.process);
}

// The process is stopped in the body, before any member is destroyed, so the script ends while the
// folder object still exists.
AsyncsshPeer::~AsyncsshPeer() {
    if (process_) process_->stop();
}

std::string AsyncsshPeer::hostPublicKey(const std::string& type) const {
    std::string line = readTextFile(hostKeyPath(type) + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Without its line end the key can be compared directly with a line from elsewhere.
    return line;
}


std::vector<nlohmann::json> AsyncsshPeer::events() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(readTextFile(dir_.file("report.jsonl")));
    for (std::string line; std::getline(lines, line);) {
        // A line still being written is read again next time.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_discarded()) out.push_back(std::move(event));
    }
    return out;
}

// Each round reads the whole report again, so an event from before the call counts as well. The
// events are looked at before the clock, so even a time-out of zero checks once.
nlohmann::json AsyncsshPeer::waitForEvent(const std::function<bool(const nlohmann::json&)>& condition,
                                          std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& e : events())
            if (condition(e)) return e;
        if (std::chrono::steady_clock::now() > end) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::size_t AsyncsshPeer::countEvents(const std::function<bool(const nlohmann::json&)>& condition) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += condition(e) ? 1 : 0;
    return n;
}

}  // namespace quorlin::test
