// Runs the built tarvel binary as a process with its own HOME and environment, and collects its
// exit code, standard output and standard error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorlin::test {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Environment: PATH, LANG and TZ from this process, HOME as given, plus the extra entries.
// A run that has not ended after two minutes is killed (exit code -1, a note in err), so that a
// hanging command fails its test at once instead of holding it to the test time-out.
ProcessResult runTarvel(const std::string& home, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extraEnv = {});
// The same, run in the given working folder.
ProcessResult runTarvelIn(const std::string& workingFolder, const std::string& home,
                          const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {});

// The same, calling whileRunning with the process id once it has started (before it is waited for).
ProcessResult runTarvelWhile(const std::string& workingFolder, const std::string& home,
                             const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv,
                             const std::function<void(pid_t)>& whileRunning);

}  // namespace quorlin::test
