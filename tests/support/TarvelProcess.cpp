/*
 * Starts the binary with posix_spawn, polls until it ends and returns its exit status and output.
 * runTarvel and runTarvelIn only forward to runTarvelWhile, which does the work. Output goes to
 * files in a temporary folder instead of pipes, so the child can't block on a full pipe while
 * nobody reads; the files are read back once it has ended.
 */
#include "support/TarvelProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TempDir.h"

namespace quorlin::test {
namespace {
// A file that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

ProcessResult runTarvel(const std::string& home, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extraEnv) {
    return runTarvelIn("", home, args, extraEnv);
}

ProcessResult runTarvelIn(const std::string& workingFolder, const std::string& home,
                          const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv) {
    return runTarvelWhile(workingFolder, home, args, extraEnv, nullptr);
}

ProcessResult runTarvelWhile(const std::string& workingFolder, const std::string& home,
                             const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv,
                             const std::function<void(pid_t)>& whileRunning) {
    TempDir io;
    std::vector<std::string> argv{TARVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Being a map, it holds one value per name, so extraEnv, applied last, can replace even HOME
    // or PATH.
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "LANG", "TZ"})
        if (const char* v = std::getenv(name)) env[name] = v;
    env["HOME"] = home;
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);

    // These pointers borrow the strings' own storage: argv and envText must stay unchanged until
    // the spawn.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envText) e.push_back(s.data());
    e.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&fa, workingFolder.c_str());
    pid_t pid = 0;
    ProcessResult r;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error instead of setting errno. The result keeps exit code -1, and
    // whileRunning isn't called.
    if (rc != 0) {
        r.err = "cannot start " + argv[0];
        return r;
    }
    // The child hasn't been reaped yet, so its pid can't be reused during the callback. The two
    // minutes start only after the callback returns.
    if (whileRunning) whileRunning(pid);
    int status = 0;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        // SIGKILL is sent once; the loop then goes on, polling every 1 ms instead of 10, to reap
        // the child.
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 1 : 10));
    }
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = slurp(io.file("out"));
    r.err = slurp(io.file("err"));
    if (killed) r.err += "\n[test support: tarvel did not end within two minutes and was killed]\n";
    return r;
}

}  // namespace quorlin::test
