// Real logins on loopback: public keys of every type against sshd (RSA with the SHA-2 signature
// the server announces), user certificates signed by ssh-keygen, keyboard-interactive against an
// asyncssh server, a server that accepts no method, and the host-key checks.
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "client/ClientFixtures.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/auth/KeyboardInteractiveAuthenticator.h"
#include "client/auth/PublicKeyAuthenticator.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyPair.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/TransportProtocol.h"
#include "support/AsyncsshPeer.h"
#include "support/Net.h"
#include "support/Peers.h"
#include "support/Require.h"
#include "support/Errors.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

// Logs in with one key through a method object of the test's own, so that the algorithm it
// signed with can be read afterwards.
struct Login {
    std::unique_ptr<client::SshClient> client;
    // The client gets this same object in its authenticator list, so what it records during the
    // login can still be read here once build() has returned.
    std::shared_ptr<client::KeyPairAuthenticator> method;
};

// The login runs inside build(), so the returned client is already authenticated, or build() has
// thrown and no Login comes back. With a single key in the method, getSigningAlgorithm() and
// getCurrentPublicKey() can only speak of that key.
Login loginWith(int port, const common::SshKeyPair& pair) {
    Login l;
    l.method = std::make_shared<client::KeyPairAuthenticator>(std::vector<common::SshKeyPair>{pair});
    l.client = client::SshClient::SshClientBuilder::create()
                   .withHost("127.0.0.1")
                   .withPort(port)
                   .withUsername(currentUserName())
                   .withSshContext(acceptingContext())
                   .withAuthenticators({l.method})
                   .build();
    return l;
}

TEST(AuthenticationInterop, PublicKeysOfEveryTypeWithTheServersSignatureAlgorithms) {
    SshdPeer sshd;
    TempDir dir;
    // A bits value of 0 goes with ed25519, whose key size is fixed. The signing name differs from
    // the key type only for RSA, where one key can sign with several hashes.
    struct Case {
        std::string type;
        int bits;
        std::string signing;
    } cases[] = {
        {"ed25519", 0, "ssh-ed25519"},
        {"ecdsa", 256, "ecdsa-sha2-nistp256"},
        {"ecdsa", 384, "ecdsa-sha2-nistp384"},
        {"ecdsa", 521, "ecdsa-sha2-nistp521"},
        // sshd announces rsa-sha2-256 and rsa-sha2-512 in "server-sig-algs": the key is upgraded.
        {"rsa", 2048, "rsa-sha2-512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.bits));
        const auto key = makeKey(dir, c.type, c.bits);
        // The key has to be authorized before loginWith(), because the login is over when that
        // call returns. Each login offers only its own key, so a key authorized in an earlier
        // round cannot make a later one pass.
        sshd.authorizeKey(key.publicLine);
        auto login = loginWith(sshd.port(), key.pair);
        EXPECT_TRUE(login.client->isAuthenticated());
        EXPECT_EQ(login.method->getSigningAlgorithm(), c.signing);
        login.client->close();
    }
}

TEST(AuthenticationInterop, RsaTakesTheOnlySha2AlgorithmTheServerAnnounces) {
    QUORLIN_REQUIRE(AsyncsshPeer::available(), "python3-asyncssh");
    TempDir dir;
    const auto key = makeKey(dir, "rsa", 3072);
    AsyncsshOptions options;
    options.config["auth"] = {"publickey"};
    // The list leaves out rsa-sha2-512, which the client picks when sshd announces both. The login
    // therefore works only if the client chooses from this list instead of using a fixed
    // preference.
    options.config["signature_algs"] = {"rsa-sha2-256", "ssh-ed25519"};
    options.authorizedKeys = {key.publicLine};
    AsyncsshPeer peer(options);
    auto login = loginWith(peer.port(), key.pair);
    EXPECT_TRUE(login.client->isAuthenticated());
    EXPECT_EQ(login.method->getSigningAlgorithm(), "rsa-sha2-256");
    // The key in use reports the algorithm it was offered under, not its plain key type "ssh-rsa".
    EXPECT_EQ(login.method->getCurrentPublicKey()->getAlgorithm(), "rsa-sha2-256");
}

TEST(AuthenticationInterop, UserCertificatesSignedBySshKeygen) {
    // The CA has a directory of its own, which keeps its files apart from the ed25519 user key
    // that the first case makes in dir.
    TempDir dir, caDir;
    const auto ca = makeKey(caDir, "ed25519");
    // No user key is authorized anywhere in this test. sshd accepts the logins only because the
    // certificates are signed by the CA named here, so a client that offered the bare public key
    // would be refused.
    SshdPeer sshd(SshdOptions{{"TrustedUserCAKeys " + ca.path + ".pub"}, {}});
    struct Case {
        std::string type;
        int bits;
        std::string offered;
    } cases[] = {{"ed25519", 0, "ssh-ed25519-cert-v01@openssh.com"},
                 {"ecdsa", 256, "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
                 {"rsa", 2048, "rsa-sha2-512-cert-v01@openssh.com"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto key = makeKey(dir, c.type, c.bits);
        // The principal given with -n must be the account that logs in, or sshd turns the
        // certificate down. The validity starts five minutes in the past, so the certificate is
        // already valid when it is used. ssh-keygen writes it beside the public key, with
        // "-cert.pub" in place of ".pub", and that is the file read next.
        runChecked({"ssh-keygen", "-q", "-s", ca.path, "-I", "test-" + c.type, "-n", currentUserName(), "-V", "-5m:+1h",
                    key.path + ".pub"});
        auto certificate = common::SshKeyUtils::getPublicKey(readTextFile(key.path + "-cert.pub"));
        // The certificate takes the place of the public half while the private key stays the same:
        // the server is shown the certificate, and the signature comes from the key it certifies.
        common::SshKeyPair pair(key.pair.getPrivateKey(), certificate);
        auto login = loginWith(sshd.port(), pair);
        EXPECT_TRUE(login.client->isAuthenticated());
        EXPECT_EQ(login.method->getCurrentPublicKey()->getAlgorithm(), c.offered);
    }
}

TEST(AuthenticationInterop, KeysTheServerRefusesAreFollowedByTheNextKey) {
    SshdPeer sshd;
    TempDir dir;
    const auto stranger = makeKey(dir, "ecdsa", 256);
    const auto known = makeKey(dir, "ed25519");
    sshd.authorizeKey(known.publicLine);
    // The unknown key stands first, so the login can succeed only if its refusal leads on to the
    // second key.
    auto c = connectTo(sshd.port(), acceptingContext(), currentUserName(), {stranger.pair, known.pair});
    EXPECT_TRUE(c->isAuthenticated());
}

TEST(AuthenticationInterop, AServerThatAsksForTwoPublicKeysGetsTheSecondIdentity) {
    // sshd asks for two public keys, one after the other, as OpenSSH's client answers with the
    // identities it has: after the partial success to the first key the same method goes on with
    // the keys it has not tried yet (a key sshd does not know among them), and the login completes.
    SshdPeer sshd(SshdOptions{{"AuthenticationMethods publickey,publickey"}, {}});
    TempDir dir;
    const auto first = makeKey(dir, "ed25519");
    const auto stranger = makeKey(dir, "rsa", 2048);
    const auto second = makeKey(dir, "ecdsa", 256);
    sshd.authorizeKey(first.publicLine);
    sshd.authorizeKey(second.publicLine);
    // The first key earns a partial success, the stranger is refused, and the second key completes
    // the login. Offering the first key again would not help, since sshd wants a different key for
    // each "publickey" in its list.
    auto c = connectTo(sshd.port(), acceptingContext(), currentUserName(), {first.pair, stranger.pair, second.pair});
    EXPECT_TRUE(c->isAuthenticated());
    c->close();
}

TEST(AuthenticationInterop, AServerThatAcceptsNoMethodFailsTheLoginAndClosesIt) {
    SshdPeer sshd(SshdOptions{{"AuthenticationMethods publickey"}, {}});
    TempDir dir;
    const auto key = makeKey(dir, "ed25519");  // never authorized
    // Counted before the attempt, so connections that other tests may still hold do not disturb
    // the comparison below.
    const auto before = activeConnections();
    EXPECT_EQ(typeAndMessageOf([&] { connectTo(sshd.port(), acceptingContext(), currentUserName(), {key.pair}); }),
              "IOException: Authentication failed");
    // The exception leaves the test without a client to close, so the failed login has to release
    // its connection itself. The count is polled because that may finish a little after the
    // exception arrives.
    EXPECT_TRUE(waitUntil([&] { return activeConnections() == before; }));
}

TEST(AuthenticationInterop, KeyboardInteractiveAgainstAsyncssh) {
    QUORLIN_REQUIRE(AsyncsshPeer::available(), "python3-asyncssh");
    AsyncsshOptions options;
    options.config["auth"] = {"keyboard-interactive"};
    // Each prompt is a text with its echo flag, and the answers are listed in the order of the
    // prompts: "s3cret" for the hidden one, "123456" for the one shown.
    options.config["kbdint"] = {{"name", "Login"},
                                {"instructions", "two questions"},
                                {"prompts", nlohmann::json::array({nlohmann::json::array({"Password: ", false}),
                                                                   nlohmann::json::array({"Token: ", true})})},
                                {"answers", {"s3cret", "123456"}}};
    AsyncsshPeer peer(options);

    // A callback of the test's own answers both prompts.
    struct Answers : client::KeyboardInteractiveCallback {
        std::vector<std::string> seen;
        // The prompts come by reference and each response is written into its own prompt, which
        // keeps answers and questions in step. The echo flag alone decides which answer is given.
        void showPrompts(const std::string& name, const std::string&, std::vector<client::KeyboardInteractivePrompt>& prompts,
                         const std::shared_ptr<client::KeyboardInteractivePromptCompletor>& completor) override {
            seen.push_back(name);
            for (auto& p : prompts) {
                seen.push_back(p.prompt + (p.echo ? " echo" : ""));
                p.response = common::SecretBytes(std::string_view(p.echo ? "123456" : "s3cret"));
            }
            // Called last, because every response has to be in place before the completor is told
            // that the answers are ready.
            completor->complete();
        }
    };
    auto answers = std::make_shared<Answers>();
    auto method = std::make_shared<client::KeyboardInteractiveAuthenticator>(answers);
    auto c = client::SshClient::SshClientBuilder::create()
                 .withHost("127.0.0.1")
                 .withPort(peer.port())
                 .withUsername("someone")
                 .withSshContext(acceptingContext())
                 .withAuthenticators({method})
                 .build();
    EXPECT_TRUE(c->isAuthenticated());
    // The request's name is recorded first, then the prompts in order. "Token:  echo" has two
    // spaces: one ends the prompt itself and the other begins the " echo" added for a visible
    // prompt.
    EXPECT_EQ(answers->seen, (std::vector<std::string>{"Login", "Password: ", "Token:  echo"}));
    c->close();

    // The password callback answers only prompts that ask for a password without echo: this
    // server's second prompt makes it give up, and the login fails.
    auto password = std::make_shared<client::KeyboardInteractiveAuthenticator>(
        std::make_shared<client::PasswordOverKeyboardInteractiveCallback>("s3cret"));
    EXPECT_EQ(typeAndMessageOf([&] {
                  client::SshClient::SshClientBuilder::create()
                      .withHost("127.0.0.1")
                      .withPort(peer.port())
                      .withUsername("someone")
                      .withSshContext(acceptingContext())
                      .withAuthenticators({password})
                      .withConnectTimeout(10s)
                      .build();
              }),
              "IOException: Authentication failed");
}

TEST(AuthenticationInterop, PasswordOverKeyboardInteractive) {
    QUORLIN_REQUIRE(AsyncsshPeer::available(), "python3-asyncssh");
    AsyncsshOptions options;
    options.config["auth"] = {"keyboard-interactive"};
    // Only a password is configured here and no prompts are scripted, so the wording of the
    // question is the server's own and the callback has to recognize it as a password prompt.
    options.config["password"] = "pa55word";
    AsyncsshPeer peer(options);
    auto method = std::make_shared<client::KeyboardInteractiveAuthenticator>(
        std::make_shared<client::PasswordOverKeyboardInteractiveCallback>("pa55word"));
    auto c = client::SshClient::SshClientBuilder::create()
                 .withHost("127.0.0.1")
                 .withPort(peer.port())
                 .withUsername("someone")
                 .withSshContext(acceptingContext())
                 .withAuthenticators({method})
                 .build();
    EXPECT_TRUE(c->isAuthenticated());
}

}  // namespace
}  // namespace quorlin::test
