// The host-key check against real servers: host keys of every type (the key's type and the
// signature's algorithm must be the negotiated ones), a verifier that refuses, a context without
// one, connect time-outs, and a close that leaves no descriptor or thread of the connection.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include "client/ClientFixtures.h"
#include "common/publickey/SshKeyUtils.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/TransportProtocol.h"
#include "support/Net.h"
#include "support/Peers.h"
#include "support/Errors.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

// Threads of the process other than the shared executor's pooled workers (which outlive every
// connection and are reused by the next).
std::size_t threadsOutsideThePool() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string comm = readTextFile(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (comm.rfind("ssh-executor", 0) != 0) ++n;
        }
        closedir(d);
    }
    return n;
}

std::size_t entries(const char* folder) {
    std::size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(HostKeysInterop, EveryHostKeyTypeOfSshd) {
    for (std::string algorithm : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"}) {
        SCOPED_TRACE(algorithm);
        SshdPeer sshd(SshdOptions{{"HostKeyAlgorithms " + algorithm}, {}});
        auto verification = std::make_shared<RecordingVerification>();
        auto c = connectTo(sshd.port(), acceptingContext(verification));
        EXPECT_EQ(c->getConnection()->getTransport()->getNegotiatedAlgorithms().publicKey, algorithm);
        const std::string type = algorithm == "ssh-ed25519" ? "ed25519" : algorithm.rfind("ecdsa", 0) == 0 ? "ecdsa" : "rsa";
        const auto expected = common::SshKeyUtils::getPublicKey(sshd.hostPublicKey(type));
        ASSERT_NE(c->getHostKey(), nullptr);
        EXPECT_EQ(c->getHostKey()->getEncoded(), expected->getEncoded());
        EXPECT_EQ(verification->hosts(), std::vector<std::string>{"[127.0.0.1]:" + std::to_string(sshd.port())});
        c->close();
    }
}

TEST(HostKeysInterop, EveryHostKeyTypeOfDropbear) {
    DropbearPeer dropbear;
    for (std::string algorithm : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256", "ssh-rsa"}) {
        SCOPED_TRACE(algorithm);
        auto context = acceptingContext();
        context->supportedPublicKeys().order({algorithm});
        auto c = connectTo(dropbear.port(), context);
        EXPECT_EQ(c->getConnection()->getTransport()->getNegotiatedAlgorithms().publicKey, algorithm);
        ASSERT_NE(c->getHostKey(), nullptr);
        c->close();
    }
}

TEST(HostKeysInterop, AVerifierThatRefusesFailsTheConnection) {
    SshdPeer sshd;
    auto verification = std::make_shared<RecordingVerification>(false);
    const auto before = activeConnections();
    EXPECT_EQ(typeAndMessageOf([&] { connectTo(sshd.port(), acceptingContext(verification)); }),
              "SshException: The host key of [127.0.0.1]:" + std::to_string(sshd.port()) + " was not accepted");
    EXPECT_EQ(verification->calls(), 1u);
    EXPECT_TRUE(waitUntil([&] { return activeConnections() == before; }));
}

TEST(HostKeysInterop, AContextWithoutVerificationRefusesToConnect) {
    auto context = std::make_shared<client::SshClientContext>(common::SecurityLevel::WEAK);
    ClosedPort nobody;  // no socket is opened: the refusal comes first
    EXPECT_EQ(typeAndMessageOf([&] { connectTo(nobody.port(), context); }),
              "IllegalStateException: No host key verification is set on the client context; refusing to connect");
}

TEST(HostKeysInterop, ConnectTimeOuts) {
    // A server that accepts the connection and never says a word.
    int port = 0;
    const int fd = listenOnLoopback(port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(typeAndMessageOf([&] {
                  client::SshClient::SshClientBuilder::create()
                      .withHost("127.0.0.1")
                      .withPort(port)
                      .withSshContext(acceptingContext())
                      .withConnectTimeout(1500ms)
                      .build();
              }),
              "IOException: Failed to connect to 127.0.0.1:" + std::to_string(port) +
                  ": timed out during the identification exchange after 1500 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ::close(fd);
    // Nobody listening: the refused TCP connect itself.
    ClosedPort closed;
    EXPECT_NE(typeAndMessageOf([&] { connectTo(closed.port(), acceptingContext()); }), kNoError);
}

TEST(HostKeysInterop, CloseLeavesNoDescriptorOrThreadOfTheConnection) {
    SshdPeer sshd;
    // A first connection starts the engine and the pool threads that later ones reuse.
    connectTo(sshd.port(), acceptingContext())->close();
    ASSERT_TRUE(waitUntil([] { return activeConnections() == 0; }));
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t threads = threadsOutsideThePool();
    for (int i = 0; i < 3; ++i) {
        auto c = connectTo(sshd.port(), acceptingContext());
        EXPECT_TRUE(c->isConnected());
        c->close();
        EXPECT_FALSE(c->isConnected());
    }
    EXPECT_TRUE(waitUntil([] { return activeConnections() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/fd") <= fds; })) << "descriptors left open";
    EXPECT_TRUE(waitUntil([&] { return threadsOutsideThePool() <= threads; })) << "threads left running";
}

}  // namespace
}  // namespace quorlin::test
