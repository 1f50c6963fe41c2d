// Counting this process's threads by their kernel names.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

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

}  // namespace quorlin::test
