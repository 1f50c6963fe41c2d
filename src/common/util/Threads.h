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
};

}  // namespace quorlin::common
