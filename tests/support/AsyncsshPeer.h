// An SSH server on python3-asyncssh for the tests: /usr/bin/python3 runs a script (the general
// one of this folder, or the test's own) with a JSON configuration on a free loopback port, in a
// temporary folder; ready when it listens, stopped by its own pid on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Process.h"
#include "support/TempDir.h"

namespace quorlin::test {

struct AsyncsshOptions {
    // Host keys made in the peer's folder: "ed25519", "ecdsa", "rsa" with ssh-keygen, "ed448"
    // with asyncssh itself (ssh-keygen cannot make one).
    std::vector<std::string> hostKeyTypes = {"ed25519"};
    // Further settings of the script's configuration (see asyncssh_server.py): "auth", "kbdint",
    // "password", algorithm lists, re-key limits. "port" and "host_keys" are the fixture's.
    nlohmann::json config = nlohmann::json::object();
    // Public key lines put into the authorized_keys file the server reads.
    std::vector<std::string> authorizedKeys;
    // A script of the test's own instead of the general server.
    std::string script;
};

class AsyncsshPeer {
public:
    explicit AsyncsshPeer(AsyncsshOptions options = {});
    ~AsyncsshPeer();
    AsyncsshPeer(const AsyncsshPeer&) = delete;
    AsyncsshPeer& operator=(const AsyncsshPeer&) = delete;

    static std::string host() { return "127.0.0.1"; }
    // The general server script.
    static std::string defaultScript();
    // True when /usr/bin/python3 can import asyncssh.
    static bool available();

    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    const std::string& dir() const { return dir_.path(); }
    std::string hostKeyPath(const std::string& type) const { return dir_.file("host_" + type + "_key"); }
    std::string hostPublicKey(const std::string& type) const;
    std::string log() const { return process_->log(); }
    // What the server reported so far, one JSON object per event (see asyncssh_server.py).
    std::vector<nlohmann::json> events() const;
    // The first event that satisfies the condition, waiting for it up to the time-out (a null
    // value when none came).
    nlohmann::json waitForEvent(const std::function<bool(const nlohmann::json&)>& condition,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // How many reported events satisfy the condition.
    std::size_t countEvents(const std::function<bool(const nlohmann::json&)>& condition) const;

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace quorlin::test
