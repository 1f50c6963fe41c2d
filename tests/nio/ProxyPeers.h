// Real proxies for tests: tinyproxy (HTTP CONNECT), microsocks and danted (SOCKS5 / SOCKS4),
// each in its own temporary folder on a free loopback port, stopped by its own pid.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Net.h"
#include "support/Peers.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace quorlin::test {

class ProxyPeer {
public:
    virtual ~ProxyPeer() = default;
    int port() const { return port_; }
    std::string log() const { return process_ ? process_->log() : std::string(); }

protected:
    // argvFor(port) gives the proxy's command line for a free port (and may write its config);
    // ready once the proxy itself listens there, started again on a new port when it was taken.
    void start(const std::function<std::vector<std::string>(int port)>& argvFor) {
        auto started = startListening(argvFor, dir_, "proxy");
        port_ = started.port;
        process_ = std::move(started.process);
    }
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// tinyproxy in the foreground; with a user name it asks for basic authentication.
class TinyproxyPeer : public ProxyPeer {
public:
    explicit TinyproxyPeer(const std::string& user = {}, const std::string& password = {}) {
        start([&](int port) {
            std::string conf = "Port " + std::to_string(port) +
                               "\nListen 127.0.0.1\nTimeout 30\nMaxClients 100\nLogLevel Info\n"
                               "LogFile \"" + dir_.file("tinyproxy.log") + "\"\nPidFile \"" + dir_.file("tinyproxy.pid") +
                               "\"\nAllow 127.0.0.1\n";
            if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
            writeTextFile(dir_.file("tinyproxy.conf"), conf);
            return std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")};
        });
    }
};

// microsocks: SOCKS5 only; with a user name it requires RFC 1929 user/password.
class MicrosocksPeer : public ProxyPeer {
public:
    explicit MicrosocksPeer(const std::string& user = {}, const std::string& password = {}) {
        start([&](int port) {
            std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
            if (!user.empty()) {
                argv.insert(argv.end(), {"-u", user, "-P", password});
            }
            return argv;
        });
    }
};

// `ssh -N -D` into a test sshd: a SOCKS4 and SOCKS5 proxy on a free loopback port.
class SshDynamicForwardPeer : public ProxyPeer {
public:
    explicit SshDynamicForwardPeer(const SshdPeer& sshd) {
        const std::string key = dir_.file("id_ed25519");
        runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
        sshd.authorizeKey(readTextFile(key + ".pub"));
        start([&](int port) -> std::vector<std::string> {
            return {"ssh", "-F", "/dev/null", "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                    "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "-i", key,
                    "-p", std::to_string(sshd.port()), "-D", "127.0.0.1:" + std::to_string(port),
                    sshd.user() + "@127.0.0.1"};
        });
    }
};

}  // namespace quorlin::test
