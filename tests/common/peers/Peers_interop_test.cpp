// The peer fixtures start real programs that answer on loopback, and stop them again.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/Net.h"
#include "support/Peers.h"

namespace quorlin::test {
namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Another program takes the "free" port before the peer binds it: the peer, unable to listen,
// must not be taken as ready because something else answers there; it is started on a new port.
TEST(PeersInteropTest, APortTakenByAnotherProgramIsNotMistakenForThePeer) {
    TempDir dir;
    int impostor = -1;
    int takenPort = 0;
    auto started = startListening(
        [&](int port) -> std::vector<std::string> {
            if (impostor < 0) {
                impostor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<std::uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                EXPECT_EQ(::bind(impostor, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                EXPECT_EQ(::listen(impostor, 8), 0);
                takenPort = port;
                return {"sleep", "1"};  // a server that cannot bind, and gives up a moment later
            }
            return {"/usr/bin/python3", "-c",
                    "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',int(sys.argv[1])))\n"
                    "s.listen()\ntime.sleep(60)",
                    std::to_string(port)};
        },
        dir, "listener");
    EXPECT_NE(started.port, takenPort);
    EXPECT_TRUE(listensOn(started.process->pid(), started.port));
    EXPECT_FALSE(listensOn(started.process->pid(), takenPort));
    started.process->stop();
    ::close(impostor);
}

TEST(PeersInteropTest, SshdAnswersWithItsVersionLineAndStops) {
    pid_t pid;
    {
        SshdPeer sshd;
        pid = sshd.pid();
        auto sock = TestSocket::connectLoopback(sshd.port());
        EXPECT_EQ(sock.readLine().rfind("SSH-2.0-", 0), 0u) << sshd.log();
        for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
            EXPECT_NE(std::find(sshd.hostKeyTypes().begin(), sshd.hostKeyTypes().end(), type),
                      sshd.hostKeyTypes().end());
        }
        EXPECT_EQ(sshd.hostPublicKey("ed25519").rfind("ssh-ed25519 ", 0), 0u);
        sshd.authorizeKey("ssh-ed25519 AAAA test");
        EXPECT_NE(readTextFile(sshd.authorizedKeysPath()).find("ssh-ed25519 AAAA test\n"), std::string::npos);
    }
    EXPECT_FALSE(alive(pid));
}

TEST(PeersInteropTest, SshdLetsTheTestUserInWithAnAuthorizedKey) {
    SshdPeer sshd;
    TempDir keys;
    std::string key = keys.file("id_ed25519");
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
    sshd.authorizeKey(readTextFile(key + ".pub"));
    auto r = runCommand({"ssh", "-F", "none", "-i", key, "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                         "-p", std::to_string(sshd.port()), sshd.user() + "@127.0.0.1", "echo", "peer-ok"});
    EXPECT_EQ(r.exitCode, 0) << r.output << sshd.log();
    EXPECT_NE(r.output.find("peer-ok"), std::string::npos) << r.output;
}

TEST(PeersInteropTest, DropbearAnswersWithItsVersionLineAndStops) {
    pid_t pid;
    {
        DropbearPeer dropbear;
        pid = dropbear.pid();
        auto sock = TestSocket::connectLoopback(dropbear.port());
        EXPECT_EQ(sock.readLine().rfind("SSH-2.0-", 0), 0u) << dropbear.log();
        EXPECT_EQ(dropbear.hostPublicKey("ed25519").rfind("ssh-ed25519 ", 0), 0u);
    }
    EXPECT_FALSE(alive(pid));
}

TEST(PeersInteropTest, AgentAnswersTheIdentitiesRequestAndStops) {
    pid_t pid;
    {
        SshAgentPeer agent;
        pid = agent.pid();
        auto sock = TestSocket::connectUnix(agent.socketPath());
        sock.writeAll(std::vector<uint8_t>{0, 0, 0, 1, 11});  // SSH_AGENTC_REQUEST_IDENTITIES
        auto len = sock.readExactly(4);
        uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
        ASSERT_GE(n, 5u);
        ASSERT_LE(n, 1024u);
        auto body = sock.readExactly(n);
        EXPECT_EQ(body[0], 12);  // SSH_AGENT_IDENTITIES_ANSWER
        EXPECT_EQ(std::vector<uint8_t>(body.begin() + 1, body.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace quorlin::test
