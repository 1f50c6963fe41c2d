// The process helper: exit codes and output, stopping programs that ignore SIGTERM, and no
// program left behind when the test process itself dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/Process.h"
#include "support/TempDir.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

// Alive and not a zombie waiting for a parent that is gone.
bool running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    return state != "Z" && state != "X";
}

TEST(ProcessInteropTest, RunsProgramsFromAnArgumentVector) {
    auto r = runCommand({"/usr/bin/python3", "-c", "import sys; print(sys.argv[1:]); sys.exit(3)", "a b", "$HOME;x"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, "['a b', '$HOME;x']\n");  // no shell saw the arguments
    auto env = runCommand({"/usr/bin/python3", "-c", "import os; print(os.environ['QUORLIN_X'])"}, 30s, {"QUORLIN_X=1=2"});
    EXPECT_EQ(env.output, "1=2\n");
    EXPECT_THROW(runCommand({"quorlin-no-such-program"}), std::runtime_error);
    EXPECT_THROW(runChecked({"/usr/bin/python3", "-c", "raise SystemExit(1)"}), std::runtime_error);
    auto slow = runCommand({"sleep", "30"}, 100ms);
    EXPECT_EQ(slow.exitCode, 128 + SIGTERM);
}

TEST(ProcessInteropTest, StopEscalatesToSigkill) {
    TempDir dir;
    Process p({"/usr/bin/python3", "-c",
               "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('ready', flush=True)\n"
               "time.sleep(60)"},
              dir.file("log"));
    // Only once it printed "ready" does it ignore SIGTERM (Python can start slowly on a busy machine).
    for (int i = 0; i < 3000 && p.log().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(p.log().find("ready"), std::string::npos);
    ASSERT_TRUE(p.running());
    int status = p.stop(200ms);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(running(p.pid()));
    EXPECT_EQ(p.stop(), status);  // idempotent
}

TEST(ProcessInteropDeathTest, NoProgramOutlivesACrashedTestProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child shares the folder name with this process
    TempDir dir;
    std::string pidFile = dir.file("pid");
    EXPECT_EXIT(
        {
            auto* p = new Process({"sleep", "60"});  // never stopped: the process dies first
            std::ofstream(pidFile) << p->pid();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    pid_t pid = std::atoi(readTextFile(pidFile).c_str());
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 1000 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(pid));
    if (running(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace quorlin::test
