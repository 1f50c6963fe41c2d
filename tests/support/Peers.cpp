/*
 * Runs real sshd, dropbear and ssh-agent processes as peers for the tests. The two servers copy
 * host keys from a cache filled once per process, write their files into a folder of their own,
 * and start through startListening, which retries on a new port until the child itself is seen
 * listening. The agent has a socket path in place of a port, so it is simply polled until it
 * accepts a connection. Every peer holds its process and stops it on destruction. Keys are
 * authorized by appending to a file the server reads, with no restart.
 */
#include "support/Peers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Net.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyTimeout = 20s;  // generous: the suite shares the machine with sanitizers
constexpr int kStartAttempts = 5;    // a free port can be taken between finding and binding it

// Host keys are costly to make (RSA most), so each process makes one set per program and copies
// it into every peer's own folder.
struct HostKeyCache {
    // Belongs to a function-local static, so the key files stay in place until the process exits.
    TempDir dir;
    std::vector<std::string> sshdTypes;
    std::vector<std::string> dropbearTypes;
};

// An exception from runCommand counts as failure too, so optional tools and key types can be tried
// without a try block at each call.
bool commandSucceeds(const std::vector<std::string>& argv) {
    try {
        return runCommand(argv).exitCode == 0;
    } catch (const std::exception&) {
        return false;
    }
}

HostKeyCache& sshdKeys() {
    static HostKeyCache cache;
    static std::once_flag once;
    // Peers may be built on several threads; the others wait here until the keys are complete. If
    // the lambda throws, the flag stays unset and the exception reaches the caller.
    std::call_once(once, [] {
        for (std::string type : {"rsa", "ecdsa", "ed25519", "dsa"}) {
            std::string path = cache.dir.file("ssh_host_" + type + "_key");
            if (!commandSucceeds({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "host-" + type, "-f", path})) {
                if (type == "dsa") continue;  // builds without DSA support
                throw std::runtime_error("ssh-keygen cannot make a " + type + " host key");
            }
            if (type == "dsa") {
                // Keep DSA only when this sshd accepts the key in its configuration.
                std::string cfg = cache.dir.file("dsa_check_config");
                writeTextFile(cfg, "HostKey " + path + "\nUsePAM no\n");
                // "sshd -t" only checks the configuration and keys, then exits. ssh-keygen may
                // still make DSA keys that the installed sshd refuses, and listing such a type
                // would promise a host key the server does not offer.
                bool ok = commandSucceeds({"/usr/sbin/sshd", "-t", "-f", cfg});
                ::unlink(cfg.c_str());
                if (!ok) continue;
            }
            cache.sshdTypes.push_back(type);
        }
    });
    return cache;
}

HostKeyCache& dropbearKeys() {
    static HostKeyCache cache;
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::string type : {"rsa", "ecdsa", "ed25519", "dss"}) {
            std::string path = cache.dir.file("dropbear_" + type + "_host_key");
            if (!commandSucceeds({"dropbearkey", "-t", type, "-f", path})) {
                if (type == "dss") continue;
                throw std::runtime_error("dropbearkey cannot make a " + type + " host key");
            }
            // Recorded only after the key was made, so a build without dss yields a shorter list,
            // which the peer then uses for its files and its arguments.
            cache.dropbearTypes.push_back(type);
        }
    });
    return cache;
}

void copyFile(const std::string& from, const std::string& to) {
    struct stat st{};
    // Keeps the permission bits, since sshd refuses a private host key that others can read. The
    // mask removes the file type: 0100600 becomes 0600. If stat fails, the private 0600 is used.
    unsigned mode = ::stat(from.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
    writeTextFile(to, readTextFile(from), mode);
}

// The public key line of a Dropbear key, from "dropbearkey -y".
std::string dropbearPublicKey(const std::string& keyPath) {
    std::istringstream out(runChecked({"dropbearkey", "-y", "-f", keyPath}));
    std::string line;
    while (std::getline(out, line)) {
        // The output holds other lines besides the key, so the key is recognised by its algorithm
        // prefix, such as "ssh-rsa" or "ecdsa-sha2-nistp256".
        if (line.rfind("ssh-", 0) == 0 || line.rfind("ecdsa-", 0) == 0) return line;
    }
    throw std::runtime_error("no public key in dropbearkey's output for " + keyPath);
}

// Without a newline, find gives npos and substr returns the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

void appendLine(const std::string& path, const std::string& line) {
    // Ends the line with a newline only if it lacks one, so the next key appended starts on its
    // own line.
    appendTextFile(path, line.empty() || line.back() != '\n' ? line + "\n" : line);
}

// Waits until the process itself listens on the port; false when it ended or timed out. (Not by
// connecting: whatever took the port could answer, or never accept and leave us hanging.)
bool waitUntilListening(Process& p, int port) {
    auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that lost the race for its port exits quickly; noticing that here starts the
        // next attempt at once instead of after the full 20 seconds.
        if (!p.running()) return false;
        if (listensOn(p.pid(), port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

// Calls argvFor again for each attempt, as the port changes; anything that names the port, such as
// a configuration file, must be written inside it. Each attempt logs to its own file, "sshd-0.log"
// to "sshd-4.log", and the exception carries the last log. If every attempt times out, the waiting
// alone takes about 100 seconds.
ListeningProcess startListening(const std::function<std::vector<std::string>(int port)>& argvFor,
                                const TempDir& dir, const std::string& name) {
    std::string lastLog;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        ListeningProcess started;
        started.port = freeLoopbackPort();
        std::string logFile = dir.file(name + "-" + std::to_string(attempt) + ".log");
        started.process = std::make_unique<Process>(argvFor(started.port), logFile);
        if (waitUntilListening(*started.process, started.port)) return started;
        started.process->stop();
        lastLog = started.process->log();
    }
    throw std::runtime_error(name + " did not start:\n" + lastLog);
}

std::string currentUserName() {
    // getpwuid_r: tests ask from several threads at once (the interop matrix runs rows in
    // parallel), and getpwuid's result lives in one static buffer.
    passwd entry{};
    passwd* pw = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 even when no entry exists and then leaves pw null, so both are checked.
    // The name points into the local buffer and is copied into the returned string.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &pw) == 0 && pw) return pw->pw_name;
    throw std::runtime_error("the current user has no name");
}

// ---- sshd

SshdPeer::SshdPeer(SshdOptions options) {
    auto& keys = sshdKeys();
    hostKeyTypes_ = keys.sshdTypes;
    for (const auto& type : hostKeyTypes_) {
        std::string name = "ssh_host_" + type + "_key";
        copyFile(keys.dir.file(name), dir_.file(name));
        copyFile(keys.dir.file(name + ".pub"), dir_.file(name + ".pub"));
    }
    // Starts empty, so no key is accepted until authorizeKey adds one. sshd reads the file at each
    // login, so later additions take effect at once.
    writeTextFile(authorizedKeysPath(), "", 0600);
    // sshd started as root insists on its privilege separation folder; a machine that never ran
    // the packaged service lacks it.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

    auto started = startListening(
        [&](int port) {
            std::ostringstream cfg;
            // For most keywords sshd keeps the first value it meets, so these lines override the
            // defaults below: "LogLevel DEBUG" here beats VERBOSE.
            for (const auto& line : options.extraConfig) cfg << line << "\n";
            cfg << "Port " << port << "\n"
                << "ListenAddress 127.0.0.1\n";
            for (const auto& type : hostKeyTypes_) cfg << "HostKey " << hostKeyPath(type) << "\n";
            cfg << "PidFile none\n"
                << "UsePAM no\n"
                << "StrictModes no\n"
                << "PermitRootLogin yes\n"
                << "AuthorizedKeysFile " << authorizedKeysPath() << "\n"
                << "LogLevel VERBOSE\n"
                << "UseDNS no\n"
                << "PrintMotd no\n"
                << "Subsystem sftp internal-sftp\n";
            // Comes last so that a Match block can stand here; it reaches to the next Match or the
            // end of the file and would otherwise swallow the general settings.
            for (const auto& line : options.trailingConfig) cfg << line << "\n";
            writeTextFile(configPath(), cfg.str(), 0600);
            // -D keeps sshd in the foreground, so the pid being watched is the listener's own, and
            // -e sends its log to standard error. The absolute path is required because sshd
            // executes itself again.
            return std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", configPath()};
        },
        dir_, "sshd");
    port_ = started.port;
    process_ = std::move(started.process);
}

SshdPeer::~SshdPeer() {
    // The destructor body runs before the members are destroyed, so the server has been told to
    // stop before its folder goes.
    if (process_) process_->stop();
}

std::string SshdPeer::hostKeyPath(const std::string& type) const { return dir_.file("ssh_host_" + type + "_key"); }

std::string SshdPeer::hostPublicKey(const std::string& type) const {
    return firstLine(readTextFile(hostKeyPath(type) + ".pub"));
}

void SshdPeer::authorizeKey(const std::string& publicKeyLine) const { appendLine(authorizedKeysPath(), publicKeyLine); }

// ---- dropbear

DropbearPeer::DropbearPeer(std::vector<std::string> extraArgs, bool ownHome) : ownHome_(ownHome) {
    auto& keys = dropbearKeys();
    hostKeyTypes_ = keys.dropbearTypes;
    for (const auto& type : hostKeyTypes_) {
        std::string name = "dropbear_" + type + "_host_key";
        copyFile(keys.dir.file(name), dir_.file(name));
    }
    // Stays empty without ownHome, and the command then begins with dropbear itself. Otherwise a
    // shell in a private mount namespace binds $1, the new home, over $2, the real one; "shift 2"
    // leaves just the dropbear command for exec. The rest of the system keeps seeing the real
    // home.
    std::vector<std::string> prefix;
    if (ownHome) {
        const passwd* pw = ::getpwuid(::geteuid());
        if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') throw std::runtime_error("the current user has no home folder");
        const std::string home = pw->pw_dir;
        // The added slashes make the comparison stop at folder borders: home "/home/al" does not
        // match "/home/alice/tmp".
        if ((dir_.path() + "/").rfind(home + "/", 0) == 0)
            throw std::runtime_error("the temporary folder lies in the home folder that Dropbear's would hide");
        // Dropbear refuses authorized keys in folders that others may write.
        if (::mkdir(dir_.file("home").c_str(), 0700) != 0 || ::mkdir(dir_.file("home/.ssh").c_str(), 0700) != 0)
            throw std::runtime_error("cannot make Dropbear's home folder");
        writeTextFile(dir_.file("home/.ssh/authorized_keys"), "", 0600);
        // unshare and the shell execute in place, so the pid stays Dropbear's; the folders come
        // as arguments, never as part of the script.
        prefix = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", dir_.file("home"), home};
    }
    auto started = startListening(
        [&](int port) {
            // Copies the prefix on each attempt, so arguments from a failed start do not pile up.
            std::vector<std::string> argv = prefix;
            // -F keeps Dropbear in the foreground and -E logs to standard error. -P must stay
            // last, as the next argument pushed is its pid file.
            for (std::string arg : {"dropbear", "-F", "-E", "-R", "-P"}) argv.push_back(arg);
            argv.push_back(dir_.file("dropbear.pid"));
            argv.push_back("-p");
            argv.push_back("127.0.0.1:" + std::to_string(port));
            for (const auto& type : hostKeyTypes_) {
                argv.push_back("-r");
                argv.push_back(hostKeyPath(type));
            }
            argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
            return argv;
        },
        dir_, "dropbear");
    port_ = started.port;
    process_ = std::move(started.process);
}

DropbearPeer::~DropbearPeer() {
    if (process_) process_->stop();
}

std::string DropbearPeer::hostKeyPath(const std::string& type) const {
    return dir_.file("dropbear_" + type + "_host_key");
}

std::string DropbearPeer::hostPublicKey(const std::string& type) const { return dropbearPublicKey(hostKeyPath(type)); }

bool DropbearPeer::ownHomeAvailable() {
    // Being root is not enough, since a container may still forbid new mount namespaces; so one is
    // tried with the harmless command "true". The answer is kept for the life of the process.
    static const bool available =
        ::geteuid() == 0 && commandSucceeds({"unshare", "--mount", "--propagation", "private", "true"});
    return available;
}

void DropbearPeer::authorizeKey(const std::string& publicKeyLine) const {
    if (!ownHome_) throw std::logic_error("this Dropbear reads the user's own authorized keys");
    // The bind mount shows this same folder as Dropbear's home, so a line appended from outside
    // its namespace is visible inside.
    appendLine(dir_.file("home/.ssh/authorized_keys"), publicKeyLine);
}

// ---- ssh-agent

SshAgentPeer::SshAgentPeer(std::vector<std::string> extraEnv) : socket_(dir_.file("agent.sock")) {
    // -D keeps the agent in the foreground, so the process held here is the agent itself and
    // stopping it ends the agent.
    process_ = std::make_unique<Process>(std::vector<std::string>{"ssh-agent", "-D", "-a", socket_},
                                         dir_.file("ssh-agent.log"), std::move(extraEnv));
    auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_->running()) break;
        // A zero timeout makes one attempt and returns, which lets the loop check between attempts
        // whether the agent has died.
        if (waitForUnixSocket(socket_, 0ms)) return;
        std::this_thread::sleep_for(20ms);
    }
    std::string log = process_->log();
    // The destructor does not run when a constructor throws, so the agent is stopped here.
    process_->stop();
    throw std::runtime_error("ssh-agent did not start:\n" + log);
}

SshAgentPeer::~SshAgentPeer() {
    if (process_) process_->stop();
}

void SshAgentPeer::addKey(const std::string& privateKeyPath) const {
    // ssh-add finds its agent through the environment; the entry goes to this one child, so peers
    // in parallel tests do not disturb each other.
    runChecked({"ssh-add", privateKeyPath}, std::chrono::milliseconds(30000), {environmentEntry()});
}

}  // namespace quorlin::test
