// Counting this process's threads by their kernel names.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace quorlin::test {

// Threads of this process whose kernel name begins with the prefix (a sanitizer's own thread
// does not count).
inline int threadsNamed(const std::string& prefix) {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind(prefix, 0) == 0) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// The same count once threads that were joined have left the task list: the kernel wakes a
// joiner as the thread exits, a moment before it drops the thread's entry, so a joined thread can
// still be listed just after the join returns. Waits up to two seconds for none to be left.
inline int threadsNamedAfterJoin(const std::string& prefix) {
    int n = threadsNamed(prefix);
    for (int i = 0; i < 400 && n != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = threadsNamed(prefix);
    }
    return n;
}

}  // namespace quorlin::test
