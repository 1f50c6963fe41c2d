#include "common/util/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/util/Exceptions.h"

extern char** environ;

namespace quorlin::common::process {
namespace {

std::string reason(int err) { return std::error_code(err, std::generic_category()).message(); }

// An owned descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A close-on-exec pipe whose ends lie above the standard descriptors, so that setting up the
// child's 0, 1 and 2 cannot overwrite them.
void makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw IOException("Cannot create a pipe: " + reason(errno));
    for (int i = 0; i < 2; ++i) {
        if (p[i] < 3) {
            int moved = ::fcntl(p[i], F_DUPFD_CLOEXEC, 3);
            int err = errno;
            ::close(p[i]);
            p[i] = moved;
            if (moved < 0) {
                if (i == 0 && p[1] >= 0) ::close(p[1]);
                if (i == 1) ::close(p[0]);
                throw IOException("Cannot create a pipe: " + reason(err));
            }
        }
    }
    readEnd.fd = p[0];
    writeEnd.fd = p[1];
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        if (posix_spawn_file_actions_init(&actions) != 0) throw IOException("Cannot prepare a child process");
        if (posix_spawnattr_init(&attr) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw IOException("Cannot prepare a child process");
        }
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One stream of a child, kept up to a bound.
struct Capture {
    Fd fd;
    std::string* text = nullptr;
    std::size_t limit = 0;
    bool truncated = false;
    // Reads what is there; false at the end of the stream.
    bool readSome() {
        char buf[65536];
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        std::size_t keep = std::min(static_cast<std::size_t>(n), limit - std::min(limit, text->size()));
        text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) truncated = true;
        return true;
    }
};

// The wait status of a child that someone else reaped (SIGCHLD ignored): how it ended is unknown.
constexpr int kUnknownStatus = -1;

// Reaps the child when it has ended; its wait status.
std::optional<int> reaped(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) return status;
    if (r < 0) return kUnknownStatus;
    return std::nullopt;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kUnknownStatus;
    }
    return status;
}

void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);  // the child leads its own group: this reaches what it started as well
    ::kill(pid, SIGKILL);   // and the child itself, should it have left the group
}

// The environment a child gets: the inherited entries with those of extra added or replaced.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = nameOf(entry);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || nameOf(x) == name;
        if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const Output& output, const std::vector<std::string>& extraEnv) {
    if (argv.empty() || argv[0].empty()) throw IllegalArgumentException("No program to run");
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!output.appendTo.empty()) {
        posix_spawn_file_actions_addopen(&setup.actions, 1, output.appendTo.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    } else {
        int targets[2] = {output.out, output.err};
        for (int i = 0; i < 2; ++i) {
            if (targets[i] >= 0)
                posix_spawn_file_actions_adddup2(&setup.actions, targets[i], i + 1);
            else
                posix_spawn_file_actions_addopen(&setup.actions, i + 1, "/dev/null", O_WRONLY, 0);
        }
    }
    // Nothing else of this process reaches the child: not its sockets, key files or the pipes of
    // other children.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env = mergedEnvironment(extraEnv);
    std::vector<std::string> args = argv;
    auto envp = pointers(env);
    auto argp = pointers(args);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argp[0], &setup.actions, &setup.attr, argp.data(), envp.data());
    if (rc != 0) throw IOException("Cannot run program \"" + argv[0] + "\": " + reason(rc));
    return pid;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    Result result;
    Capture out, err;
    Fd outWrite, errWrite;
    makePipe(out.fd, outWrite);
    out.text = &result.output;
    out.limit = options.maxOutput;
    if (!options.mergeErrorOutput) {
        makePipe(err.fd, errWrite);
        err.text = &result.errorOutput;
        err.limit = options.maxOutput;
    }
    Output where;
    where.out = outWrite.fd;
    where.err = options.mergeErrorOutput ? outWrite.fd : errWrite.fd;
    pid_t pid = spawn(argv, where, options.extraEnv);
    outWrite.close();
    errWrite.close();

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.timeout;
    // A caller that may ask to stop is asked between waits of at most 100 ms.
    const long long maxWaitMs = options.stopWhen ? 100 : 1000;
    auto remainingMs = [&deadline, maxWaitMs] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, maxWaitMs));
    };
    auto mustStop = [&] {
        if (options.stopWhen && options.stopWhen()) result.stopped = true;
        return result.stopped;
    };

    // Read both streams to their end, or until the time is up.
    while (out.fd.fd >= 0 || err.fd.fd >= 0) {
        if (mustStop()) break;
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2];
        Capture* owners[2];
        nfds_t n = 0;
        for (Capture* c : {&out, &err}) {
            if (c->fd.fd < 0) continue;
            fds[n] = pollfd{c->fd.fd, POLLIN, 0};
            owners[n++] = c;
        }
        int ready = ::poll(fds, n, remainingMs());
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            if (fds[i].revents != 0 && !owners[i]->readSome()) owners[i]->fd.close();
        }
    }
    // The streams ended (or the time is up): wait for the child itself, within the same time.
    std::optional<int> status;
    for (auto pause = std::chrono::milliseconds(1); !result.timedOut && !result.stopped;) {
        status = reaped(pid);
        if (status) break;
        if (mustStop()) break;
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (!status) {
        killGroup(pid);
        status = reap(pid);
    }
    if (*status != kUnknownStatus && WIFEXITED(*status)) result.exitCode = WEXITSTATUS(*status);
    if (*status != kUnknownStatus && WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
    result.truncated = out.truncated || err.truncated;
    return result;
}

}  // namespace quorlin::common::process
