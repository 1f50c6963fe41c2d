// Child processes for tests: started from an argument vector (never through a shell), their
// output captured to a file, stopped by their own pid and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::test {

class Process {
public:
    // Starts argv[0] (looked up on PATH unless it holds a '/') with the given arguments.
    // stdin reads /dev/null; stdout and stderr are appended to logFile (or dropped when it is
    // empty). Each "NAME=value" in extraEnv is added to, or replaces in, the inherited environment.
    // With endWithParent the child is also sent SIGTERM by the kernel when the thread that started
    // it ends, so that a test process that crashes leaves no daemon behind (through setpriv; not
    // for set-group-ID programs such as ssh-agent, which drop that setting). Start long-lived
    // peers from the thread that keeps them (the test body), or pass false.
    // Throws std::runtime_error when the program cannot be started.
    explicit Process(std::vector<std::string> argv, std::string logFile = {},
                     std::vector<std::string> extraEnv = {}, bool endWithParent = true);
    ~Process();  // stop()
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& logFile() const { return logFile_; }
    // What the process wrote so far (empty when output was dropped).
    std::string log() const;

    // True while the child has not ended (reaps it when it has).
    bool running();
    // Waits up to `timeout` for the child to end by itself; its wait status, or nothing.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL once `grace` has passed; reaps the child. Returns the wait status
    // (or the one already collected). Safe to call more than once.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string logFile_;
};

struct CommandResult {
    int exitCode = -1;   // exit code, or 128 + signal number when the program was killed
    std::string output;  // stdout and stderr together
};

// Runs a program to its end and returns its exit code and output. The program is killed when
// it runs longer than `timeout` (exitCode then reports the signal). Throws when it cannot start.
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(60000),
                         const std::vector<std::string>& extraEnv = {});

// Like runCommand, but throws std::runtime_error (with the output) unless the exit code is 0.
std::string runChecked(const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(60000),
                       const std::vector<std::string>& extraEnv = {});

// Whole content of a file; empty when it cannot be read.
std::string readTextFile(const std::string& path);
// Writes (replacing) a file with the given mode.
void writeTextFile(const std::string& path, const std::string& content, unsigned mode = 0600);
void appendTextFile(const std::string& path, const std::string& content);

}  // namespace quorlin::test
