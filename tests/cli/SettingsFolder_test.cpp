// The tool reads the library's settings files ("ssh.cfg", "logging.properties") from ~/.tarvel,
// never from the folder it runs in: the tarvel binary run in a prepared working folder.
// GCC 12 reports a false -Wrestrict on std::string concatenation with literals (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include "common/util/Files.h"
#include "support/CertServerDouble.h"
#include "support/Net.h"
#include "support/TarvelProcess.h"
#include "support/TempDir.h"

namespace {
namespace files = quorlin::common::files;
using quorlin::test::CertServerDouble;
using quorlin::test::ClosedPort;
using quorlin::test::ProcessResult;
using quorlin::test::TempDir;

// A settings file that makes every SSH client context fail to build.
const std::string kUnusableSshSettings = "Kex no-such-kex\n";

std::string loggingTo(const std::string& path, const std::string& maxFiles = "1", const std::string& maxSize = "1") {
    return "mirvane.log.file=true\nmirvane.log.file.level=TRACE\nmirvane.log.file.path=" + path +
           "\nmirvane.log.file.maxFiles=" + maxFiles + "\nmirvane.log.file.maxSize=" + maxSize + "\n";
}

class SettingsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        server_.setAccessTokenLifetime(7300);
        auto r = quorlin::test::runTarvelIn(clean_.path(), home_.path(),
                                            {"init", "--poll-interval", "1", "--default", server_.baseUrl()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::string key = server_.baseUrl().substr(server_.baseUrl().find("://") + 3);
        for (auto& c : key)
            if (c == ':') c = '_';
        credentials_ = home_.file(".tarvel/" + key + "/config.json");
        ASSERT_TRUE(files::exists(credentials_));
        saved_ = files::readText(credentials_);
    }
    // issue against a port that refuses: the SSH client context is built (and the library logs)
    // before the connection fails.
    ProcessResult issueIn(const std::string& folder) {
        return quorlin::test::runTarvelIn(folder, home_.path(), {"issue", "alice@127.0.0.1:" + std::to_string(port_.port())});
    }
    void expectCredentialsKept() {
        EXPECT_EQ(files::readText(credentials_), saved_);
        EXPECT_FALSE(files::exists(files::parentOf(credentials_) + "/config.1.json"));
        auto r = quorlin::test::runTarvelIn(clean_.path(), home_.path(), {"devices", "list"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(server_.baseUrl()), std::string::npos) << r.out;
    }

    TempDir home_, clean_, work_;
    CertServerDouble server_;
    ClosedPort port_;
    std::string credentials_, saved_;
};

TEST_F(SettingsFolder, FilesInTheWorkingFolderChangeNothing) {
    files::writeAtomic(work_.file("ssh.cfg"), kUnusableSshSettings);
    files::writeAtomic(work_.file("logging.properties"), loggingTo(credentials_));
    auto r = issueIn(work_.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.find("No algorithms supported"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
    expectCredentialsKept();
    EXPECT_FALSE(files::exists(work_.file("velmora.log")));
}

TEST_F(SettingsFolder, TheToolsOwnFolderIsRead) {
    files::writeAtomic(home_.file(".tarvel/ssh.cfg"), kUnusableSshSettings);
    files::writeAtomic(home_.file(".tarvel/logging.properties"), loggingTo(home_.file("tool.log"), "10", "20MB"));
    auto r = issueIn(work_.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No algorithms supported"), std::string::npos) << r.err;
    ASSERT_TRUE(files::exists(home_.file("tool.log")));
    EXPECT_NE(files::readText(home_.file("tool.log")).find("Reloaded logging configuration logging.properties"),
              std::string::npos);
}

TEST_F(SettingsFolder, OwnLoggingSettingsNamingTheCredentialsLeaveThemAlone) {
    // Even the user's own settings cannot make the log roll the credentials away or write into
    // them: the sink takes only a file that holds log entries (or nothing) yet.
    files::writeAtomic(home_.file(".tarvel/logging.properties"), loggingTo(credentials_));
    auto r = issueIn(work_.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error logging to file"), std::string::npos) << r.err;
    expectCredentialsKept();
}

}  // namespace
