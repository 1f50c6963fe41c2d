#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/util/Exceptions.h"
#include "common/util/Processes.h"

namespace quorlin::test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Whether the program can be executed: a path as given, a bare name through PATH.
bool executable(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = dir.empty() ? program : dir + "/" + program;  // empty: the current folder
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

pid_t spawn(std::vector<std::string> argv, const std::string& logFile,
            const std::vector<std::string>& extraEnv, bool endWithParent) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    const std::string program = argv[0];
    if (!executable(program)) throw std::runtime_error("cannot start " + program + ": no such program");
    if (endWithParent && ::access(kSetpriv, X_OK) == 0) {
        // setpriv sets the parent-death signal and executes the program in the same process.
        std::vector<std::string> wrapped{kSetpriv, "--pdeathsig", "TERM", "--"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        argv = std::move(wrapped);
    }
    // Standard input /dev/null, output appended to the log file, no other descriptor of the test
    // process (sockets, or the pipes through which a test runner waits for its children to end),
    // its own process group (a terminal's signals reach the test, not its peers), default signal
    // dispositions and an empty mask whatever the test process uses.
    common::process::Output output;
    output.appendTo = logFile;
    pid_t pid = -1;
    try {
        pid = common::process::spawn(argv, output, extraEnv);
    } catch (const common::Throwable& e) {
        throw std::runtime_error("cannot start " + program + ": " + e.getMessage().value_or(""));
    }
    if (argv[0] == kSetpriv) {
        // Once setpriv has executed the program, the parent-death signal is in place.
        std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        char target[4096];
        for (int i = 0; i < 500; ++i) {
            ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
            if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != kSetpriv) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return pid;
}

std::optional<int> waitUntil(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return 0;  // not our child any more: nothing to wait for
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::string logFile, std::vector<std::string> extraEnv,
                 bool endWithParent)
    : logFile_(std::move(logFile)) {
    pid_ = spawn(std::move(argv), logFile_, extraEnv, endWithParent);
}

Process::~Process() { stop(); }

std::string Process::log() const { return logFile_.empty() ? std::string() : readTextFile(logFile_); }

bool Process::running() {
    if (status_ || pid_ <= 0) return false;
    auto s = waitUntil(pid_, std::chrono::milliseconds(0));
    if (s) status_ = s;
    return !status_;
}

std::optional<int> Process::waitFor(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    status_ = waitUntil(pid_, timeout);
    return status_;
}

int Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (status_) return *status_;
    ::kill(pid_, SIGTERM);
    status_ = waitUntil(pid_, grace);
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
    }
    return *status_;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& extraEnv) {
    char tmpl[] = "/tmp/quorlin-cmd-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    std::string logFile = tmpl;
    CommandResult result;
    try {
        Process p(argv, logFile, extraEnv);
        auto status = p.waitFor(timeout);
        int st = status ? *status : p.stop(std::chrono::milliseconds(500));
        result.exitCode = exitCodeOf(st);
        result.output = p.log();
    } catch (...) {
        ::unlink(logFile.c_str());  // a program that cannot start leaves no output file behind
        throw;
    }
    ::unlink(logFile.c_str());
    return result;
}

std::string runChecked(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const std::vector<std::string>& extraEnv) {
    auto r = runCommand(argv, timeout, extraEnv);
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
        throw std::runtime_error(cmd + " failed with " + std::to_string(r.exitCode) + ":\n" + r.output);
    }
    return r.output;
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeTextFile(const std::string& path, const std::string& content, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    ::fchmod(fd, mode);  // test files only: an existing file keeps no older mode
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void appendTextFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) throw std::runtime_error("cannot append to " + path);
    out << content;
}

}  // namespace quorlin::test
