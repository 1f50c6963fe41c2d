// Real SSH programs as test peers: OpenSSH's sshd, Dropbear and ssh-agent. Each runs in its own
// temporary folder on loopback only, is ready when its constructor returns (or the constructor
// throws std::runtime_error with the peer's log), and is stopped by its own pid on destruction.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempDir.h"

namespace quorlin::test {

// Name of the user the tests run as (the user the peers let in).
std::string currentUserName();

// A server program started on a free 127.0.0.1 port by startListening.
struct ListeningProcess {
    int port = 0;
    std::unique_ptr<Process> process;
};

// Starts a server program on a free loopback port; argvFor(port) gives its command line (and may
// write a config file for that port). Ready once the process itself listens on the port (not
// merely once something answers there). When the port was taken by another program between
// finding and binding it, or the program ended early, it is started again on a new port; after a
// few attempts this throws std::runtime_error with the program's last log. Output goes to
// dir/<name>-<attempt>.log.
ListeningProcess startListening(const std::function<std::vector<std::string>(int port)>& argvFor,
                                const TempDir& dir, const std::string& name);

struct SshdOptions {
    // Lines placed before the fixture's own settings. sshd keeps the first value it reads for a
    // keyword, so these override the defaults ("PasswordAuthentication no", "LogLevel DEBUG3").
    std::vector<std::string> extraConfig;
    // Lines placed at the very end, for Match blocks.
    std::vector<std::string> trailingConfig;
};

// OpenSSH sshd in the foreground (-D -e) with a config of its own: host keys of every type this
// build loads, a free 127.0.0.1 port, no PAM, StrictModes off, root allowed (the test user may
// be root), and authorized keys read from a file in the temporary folder.
class SshdPeer {
public:
    explicit SshdPeer(SshdOptions options = {});
    ~SshdPeer();
    SshdPeer(const SshdPeer&) = delete;
    SshdPeer& operator=(const SshdPeer&) = delete;

    static std::string host() { return "127.0.0.1"; }
    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string user() const { return currentUserName(); }

    // Key types with a host key: "rsa", "ecdsa", "ed25519" and "dsa" when this sshd accepts it.
    const std::vector<std::string>& hostKeyTypes() const { return hostKeyTypes_; }
    // Private host key file of a type; its public key is that path plus ".pub".
    std::string hostKeyPath(const std::string& type) const;
    // Public host key line ("ssh-ed25519 AAAA... comment") of a type.
    std::string hostPublicKey(const std::string& type) const;

    // The file sshd reads authorized keys from, and a way to add one public key line to it.
    std::string authorizedKeysPath() const { return dir_.file("authorized_keys"); }
    void authorizeKey(const std::string& publicKeyLine) const;

    std::string configPath() const { return dir_.file("sshd_config"); }
    // Everything sshd has logged so far (with -e it logs to stderr).
    std::string log() const { return process_->log(); }

private:
    TempDir dir_;
    int port_ = 0;
    std::vector<std::string> hostKeyTypes_;
    std::unique_ptr<Process> process_;
};

// Dropbear in the foreground (-F -E -R) on 127.0.0.1 and a free port, with host keys made by
// dropbearkey in its temporary folder. Dropbear reads authorized keys only from the home folder
// of the user's passwd entry and has no option to read them elsewhere. With `ownHome` it runs in
// a mount namespace of its own (unshare, as root) where that home folder is a folder of the
// peer's temporary folder, so that authorizeKey lets the test's keys in and the real ~/.ssh is
// never read or written.
class DropbearPeer {
public:
    explicit DropbearPeer(std::vector<std::string> extraArgs = {}, bool ownHome = false);
    ~DropbearPeer();
    DropbearPeer(const DropbearPeer&) = delete;
    DropbearPeer& operator=(const DropbearPeer&) = delete;

    static std::string host() { return "127.0.0.1"; }
    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Key types with a host key: "rsa", "ecdsa", "ed25519" (and "dss" when this build has it).
    const std::vector<std::string>& hostKeyTypes() const { return hostKeyTypes_; }
    // Host key file (Dropbear's own format) of a type.
    std::string hostKeyPath(const std::string& type) const;
    // Public host key line ("ssh-ed25519 AAAA... comment") of a type.
    std::string hostPublicKey(const std::string& type) const;

    std::string log() const { return process_->log(); }

    // Whether a Dropbear with a home of its own can run here (root, with mount namespaces).
    static bool ownHomeAvailable();
    // Adds a public key line to the authorized keys of the home of its own (ownHome only).
    void authorizeKey(const std::string& publicKeyLine) const;

private:
    TempDir dir_;
    int port_ = 0;
    bool ownHome_ = false;
    std::vector<std::string> hostKeyTypes_;
    std::unique_ptr<Process> process_;
};

// ssh-agent in the foreground (-D) listening on a socket in its temporary folder; each
// "NAME=value" in extraEnv is added to its environment (SSH_ASKPASS, for example).
class SshAgentPeer {
public:
    explicit SshAgentPeer(std::vector<std::string> extraEnv = {});
    ~SshAgentPeer();
    SshAgentPeer(const SshAgentPeer&) = delete;
    SshAgentPeer& operator=(const SshAgentPeer&) = delete;

    const std::string& socketPath() const { return socket_; }
    // "SSH_AUTH_SOCK=<socket>", for the environment of programs such as ssh-add.
    std::string environmentEntry() const { return "SSH_AUTH_SOCK=" + socket_; }
    pid_t pid() const { return process_->pid(); }
    const std::string& dir() const { return dir_.path(); }
    // Adds a private key file with ssh-add; throws with ssh-add's output when it fails.
    void addKey(const std::string& privateKeyPath) const;
    std::string log() const { return process_->log(); }

private:
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<Process> process_;
};

}  // namespace quorlin::test
