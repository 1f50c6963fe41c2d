// SshClient against real servers on loopback: connect, key exchange, host-key check, close.
#include <gtest/gtest.h>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/ClientFixtures.h"
#include "support/Peers.h"

namespace quorlin::test {
namespace {

// Builds a client for one loopback sshd, lets build() carry the connection up to the host-key
// check, and reads its state before and after close(); it stays unauthenticated because the
// builder gets a user name but no credentials.
TEST(SshClientInterop, ConnectsToSshdAndReadsTheHostKey) {
    SshdPeer sshd;
    auto verification = std::make_shared<RecordingVerification>();
    auto context = acceptingContext(verification);
    auto c = client::SshClient::SshClientBuilder::create()
                 .withHost("127.0.0.1")
                 .withPort(sshd.port())
                 .withUsername("tarvel-probe")
                 .withSshContext(context)
                 .build();
    ASSERT_TRUE(c->isConnected());
    EXPECT_FALSE(c->isAuthenticated());
    ASSERT_NE(c->getHostKey(), nullptr);
    // A second call here would mean the key was put to the verifier twice for one connection.
    EXPECT_EQ(verification->calls(), 1u);
    c->close();
    EXPECT_FALSE(c->isConnected());
}

}  // namespace
}  // namespace quorlin::test
