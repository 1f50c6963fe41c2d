// Per-connection log files against an asyncssh server whose identification line is chosen by the
// test: the file name keeps only harmless characters of it, the file is private, and a symbolic
// link at the path is never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ssh/ConnectionFixtures.h"
#include "ssh/connection/ConnectionLoggingContext.h"
#include "support/Require.h"
#include "support/ScopedProperties.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Logs at DEBUG into the folder, with the given file name template.
void logConnectionsTo(ScopedProperties& p, const std::string& format) {
    p.set("mirvane.log.connection.level", "DEBUG");
    p.set("mirvane.log.connection.client", "true");
    p.set("mirvane.log.connection.filenameFormat", format);
}

TEST(ConnectionLoggingInterop, TheFileNameKeepsOnlyHarmlessCharactersOfThePeersIdentification) {
    QUORLIN_REQUIRE(AsyncsshPeer::available(), "python3-asyncssh");
    TempDir logs;
    ScopedProperties p;
    logConnectionsTo(p, logs.file("${ident}.log"));
    // A file only once the identification is known (the entry "" is in every line).
    p.set("mirvane.log.connection.ident", "SSH-2.0-");
    struct Case {
        std::string version;
        std::string file;
    } cases[] = {
        {"../../evil/ x;$(id)", "SSH-2.0-....evilxid"},
        {std::string(200, 'a'), "SSH-2.0-" + std::string(56, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        AsyncsshLogin login(json{{"server_version", c.version}});
        const std::string path = logs.file(c.file + ".log");
        ASSERT_TRUE(waitUntil([&] { return exists(path); })) << c.file;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(waitUntil([&] { return readTextFile(path).find(" DEBUG - ") != std::string::npos; }));
        login.client->close();
    }
    EXPECT_FALSE(exists(logs.file("../../evil")));
    EXPECT_EQ(ssh::ConnectionLoggingContext::fileNameSafe("SSH-2.0-a/b\\c d\r\n\x1b[31m"), "SSH-2.0-abcd31m");
}

TEST(ConnectionLoggingInterop, ALinkAtThePathIsNotWrittenThrough) {
    QUORLIN_REQUIRE(AsyncsshPeer::available(), "python3-asyncssh");
    TempDir logs;
    writeTextFile(logs.file("target"), "");
    ASSERT_EQ(::symlink(logs.file("target").c_str(), logs.file("connection.log").c_str()), 0);
    ScopedProperties p;
    logConnectionsTo(p, logs.file("connection.log"));
    // The connection goes on without a file of its own.
    AsyncsshLogin login(json{{"actions", {{{"global", "ping@quorlin"}}}}});
    EXPECT_TRUE(login.client->isAuthenticated());
    EXPECT_TRUE(login.reported("actions_done"));
    login.client->close();
    EXPECT_EQ(readTextFile(logs.file("target")), "");
    struct stat st {};
    ASSERT_EQ(::lstat(logs.file("connection.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace quorlin::test
