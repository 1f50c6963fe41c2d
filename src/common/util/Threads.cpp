/*
 * Keeps a name for each thread and starts threads that carry one. A started thread sets its name
 * before running its function, so the function already sees it through currentName. The name, its
 * flag and the refusal count are thread-local, while unnamed threads draw their numbers from one
 * shared atomic counter.
 */
#include "common/util/Threads.h"

#include <pthread.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <system_error>

#include "common/util/Exceptions.h"

namespace quorlin::common {
namespace {
std::atomic<int> unnamedCounter{0};
thread_local std::string threadName;
thread_local bool named = false;
// A count, not a flag, so nested refusal objects keep refusing until the outermost is gone.
thread_local int refusals = 0;
}  // namespace

Threads::RefuseStartsForTesting::RefuseStartsForTesting() { ++refusals; }
Threads::RefuseStartsForTesting::~RefuseStartsForTesting() { --refusals; }

void Threads::setCurrentName(const std::string& name) {
    threadName = name;
    named = true;
    // Linux rejects names longer than 15 bytes plus the terminating zero, so the kernel gets a cut
    // copy while threadName stays whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& Threads::currentName() {
    if (!named) {
        named = true;
        if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid())
            threadName = "main";
        else
            threadName = "Thread-" + std::to_string(unnamedCounter++);
    }
    return threadName;
}

std::thread Threads::start(std::string name, std::function<void()> f) {
    if (refusals > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread([name = std::move(name), f = std::move(f)]() {
        setCurrentName(name);
        swallowErrors(name.c_str(), f);
    });
}

}  // namespace quorlin::common
