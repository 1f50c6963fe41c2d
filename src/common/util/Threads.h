// Named threads. The name is kept for log lines and given to the kernel (cut to 15 characters).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace quorlin::common {

class Threads {
public:
    // Starts a thread with the given name; errors escaping f are reported and swallowed.
    static std::thread start(std::string name, std::function<void()> f);
    static void setCurrentName(const std::string& name);
    // The calling thread's name ("main" for the first thread, "Thread-N" for unnamed ones).
    static const std::string& currentName();

    // Test hook: while one lives, start() on the thread that made it fails the way it does when
    // the system has no thread to give (std::system_error, "resource unavailable, try again").
    class RefuseStartsForTesting {
    public:
        RefuseStartsForTesting();
        ~RefuseStartsForTesting();
        RefuseStartsForTesting(const RefuseStartsForTesting&) = delete;
        RefuseStartsForTesting& operator=(const RefuseStartsForTesting&) = delete;
    };
};

}  // namespace quorlin::common
