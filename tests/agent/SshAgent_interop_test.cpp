// The agent client against OpenSSH's ssh-agent: every key type with and without its
// certificate and lifetime, confirmed with ssh-add (which also has the agent sign with each key),
// the lifetime running out, a key that needs the user's confirmation, listing, and the TCP
// transport through socat.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/AgentTestSupport.h"
#include "agent/client/SshAgentClient.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/util/Text.h"
#include "support/Peers.h"
#include "support/Process.h"
#include "support/ScopedProperties.h"
#include "support/TempDir.h"

using namespace quorlin;
using namespace quorlin::agent;
using namespace quorlin::agent::test;
using common::SshKeyPair;
using quorlin::test::readTextFile;
using quorlin::test::runChecked;
using quorlin::test::runCommand;
using quorlin::test::SshAgentPeer;
using quorlin::test::TempDir;

namespace {

// One key of the agent tests, made by ssh-keygen (or by us, as the certificate commands do) and
// certified by a test CA with ssh-keygen -s.
struct TestKey {
    std::string name;
    SshKeyPair pair;
    std::string publicLine;   // "type base64" without a comment
    // Null for the DSA key and when makeKeys was told not to certify. Callers test it before using
    // the certificate fields.
    std::shared_ptr<common::OpenSshCertificate> certificate;
    std::string certificateLine;
    // Paths that ssh-add -T reads to learn which key the agent should sign with.
    std::string publicFile, certificateFile;
};

// Drops the comment, so that keys compare by type and base64 alone whatever they are called. A
// line with fewer than two fields throws from at().
std::string keyPart(const std::string& line) {
    auto parts = common::text::split(common::text::trim(line), " ", false);
    return parts.at(0) + " " + parts.at(1);
}

// Makes one key of each kind in dir and, with certify, a CA first that signs them. The files stay
// in dir, so it must outlive the use of the returned paths.
std::vector<TestKey> makeKeys(const TempDir& dir, bool certify) {
    const std::string ca = dir.file("ca");
    if (certify) runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca});
    struct Made {
        const char* name;
        const char* keygenType;  // null: made by our own generator
        const char* bits;
    };
    // The first six come from ssh-keygen and cover reading its files. The last two cover our own
    // generator. The ECDSA sizes stand for three different curves, and so for three key types.
    const Made made[] = {{"rsa", "rsa", "2048"},         {"dsa", "dsa", "1024"},         {"ecdsa256", "ecdsa", "256"},
                         {"ecdsa384", "ecdsa", "384"},   {"ecdsa521", "ecdsa", "521"},   {"ed25519", "ed25519", "256"},
                         {"our-ed25519", nullptr, "0"},  {"our-rsa", nullptr, "2048"}};
    std::vector<TestKey> keys;
    for (const auto& m : made) {
        TestKey k;
        k.name = m.name;
        const std::string file = dir.file(m.name);
        if (m.keygenType) {
            runChecked({"ssh-keygen", "-q", "-t", m.keygenType, "-b", m.bits, "-N", "", "-C", "", "-f", file});
            k.pair = common::OpenSSHPrivateKeyFile(common::files::readAll(file)).toKeyPair(std::nullopt);
        } else {
            k.pair = common::SshKeyPairGenerator::generateKeyPair(k.name == "our-rsa" ? "ssh-rsa" : "ed25519",
                                                                  std::stoi(m.bits));
            // Our generator writes no file, but ssh-keygen needs a public key file to sign and
            // ssh-add one to test with.
            quorlin::test::writeTextFile(file + ".pub",
                                         common::SshKeyUtils::getFormattedKey(*k.pair.getPublicKey(), "") + "\n");
        }
        k.publicFile = file + ".pub";
        k.publicLine = keyPart(readTextFile(k.publicFile));
        // The system holds no DSA certificates.
        if (certify && k.name != "dsa") {
            // The validity starts a minute back, so a certificate is not refused as too new when
            // clocks differ slightly. ssh-keygen writes the result beside the public key, with
            // -cert before .pub.
            runChecked({"ssh-keygen", "-q", "-s", ca, "-I", k.name + " id", "-n", "alice", "-V", "-1m:+1h", k.publicFile});
            k.certificateFile = file + "-cert.pub";
            k.certificateLine = keyPart(readTextFile(k.certificateFile));
            // Parsed from the line ssh-keygen wrote, so the client later sends the CA's own
            // encoding and the text can be compared with the agent's listing.
            k.certificate = std::dynamic_pointer_cast<common::OpenSshCertificate>(
                common::SshKeyUtils::getPublicKey(k.certificateLine));
        }
        keys.push_back(std::move(k));
    }
    return keys;
}

// Opens a new connection on each call. Construction already lists the keys, so a client that is
// returned has spoken with the agent once.
std::unique_ptr<SshAgentClient> connect(const SshAgentPeer& agent) {
    return SshAgentClient::connectLocalAgent("tarvel", agent.socketPath(), AgentSocketType::UNIX_DOMAIN);
}

// The environment entry points ssh-add at this agent and not at one the user may be running.
std::string sshAdd(const SshAgentPeer& agent, std::vector<std::string> args) {
    args.insert(args.begin(), "ssh-add");
    return runChecked(args, std::chrono::milliseconds(30000), {agent.environmentEntry()});
}

// Looks for a type and base64 in the listing, ignoring comments. toPublicKey throws for a key type
// the library does not know, so this suits lists of known types.
bool holds(const std::vector<AgentIdentity>& keys, const std::string& line) {
    for (const auto& k : keys)
        if (keyPart(common::SshKeyUtils::getFormattedKey(*k.toPublicKey(), "")) == line) return true;
    return false;
}

}  // namespace

TEST(SshAgentInterop, EveryKeyTypeReachesTheAgentPlainAndWithItsCertificate) {
    TempDir dir;
    std::vector<TestKey> keys = makeKeys(dir, true);
    SshAgentPeer agent;
    auto client = connect(agent);
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        client->addKey(k.pair.getPrivateKey(), k.pair.getPublicKey(), k.name + " plain", {});
        // The plain key goes first and the certificate second, under different comments. The agent
        // keeps them as two identities although the private key is the same. An hour is far longer
        // than the test runs, so none expires midway.
        if (k.certificate) client->addKeyWithCertificate(k.pair, k.certificate, k.name + "@tarvel", 3600);
    }
    const std::string listed = sshAdd(agent, {"-L"});
    const std::string fingerprints = sshAdd(agent, {"-l"});
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        // ssh-add -L prints type, base64 and comment on one line, so a single search checks that
        // the right key carries the right comment.
        EXPECT_NE(listed.find(k.publicLine + " " + k.name + " plain"), std::string::npos) << listed;
        // ssh-add has the agent sign with the key and checks the signature.
        sshAdd(agent, {"-T", k.publicFile});
        // The DSA key has no certificate to look for.
        if (!k.certificate) continue;
        EXPECT_NE(listed.find(k.certificateLine + " " + k.name + "@tarvel"), std::string::npos) << listed;
        // ssh-add -l prints the comment and then the key type in brackets, hence the opening
        // bracket in the search.
        EXPECT_NE(fingerprints.find(k.name + "@tarvel ("), std::string::npos) << fingerprints;
        // Signing through the certificate shows that the agent matched it with its private key.
        sshAdd(agent, {"-T", k.certificateFile});
    }

    // What the agent does not hold is refused before anything reaches it.
    SshKeyPair ed448 = common::SshKeyPairGenerator::generateKeyPair("ed448", 0);
    EXPECT_THROW(client->addKey(ed448.getPrivateKey(), ed448.getPublicKey(), "no", {}), common::IOException);
    // Eight plain keys and seven certificates, as DSA has none: 8 * 2 - 1 = 15. The count also
    // shows that the refused key was not added and that the connection still works after the
    // refusal.
    EXPECT_EQ(client->listKeys().size(), keys.size() * 2 - 1);
    client->close();
}

TEST(SshAgentInterop, KeysAreGoneAfterTheirLifetime) {
    TempDir dir;
    std::vector<TestKey> keys = makeKeys(dir, true);
    SshAgentPeer agent;
    auto client = connect(agent);
    KeyConstraints twoSeconds;
    twoSeconds.lifetime = common::UnsignedInteger32(2);
    // Taken before the first add, so no key is older than the time measured from here.
    const auto added = std::chrono::steady_clock::now();
    for (const auto& k : keys) {
        client->addKey(k.pair.getPrivateKey(), k.pair.getPublicKey(), k.name, twoSeconds);
        // The certificate call takes its lifetime as a number, the plain one through the
        // constraints; both ways have to expire.
        if (k.certificate) client->addKeyWithCertificate(k.pair, k.certificate, k.name + "@tarvel", 2);
    }
    // A key without a lifetime stays.
    SshKeyPair kept = generated("ed25519");
    client->addKey(kept.getPrivateKey(), kept.getPublicKey(), "kept", {});
    std::vector<AgentIdentity> listed = client->listKeys();
    // On a slow machine the first keys may be gone before the listing returns. The full count is
    // checked only when less than the lifetime has passed since the start.
    if (std::chrono::steady_clock::now() - added < std::chrono::seconds(2)) {
        // Eight plain keys, seven certificates and the one without a lifetime make 16, again twice
        // the number of keys.
        EXPECT_EQ(listed.size(), keys.size() * 2);
        EXPECT_TRUE(holds(listed, keys.front().certificateLine));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls until one key is left, because the keys were added at slightly different moments and
    // the agent drops them on its own schedule. The deadline keeps a key that never expires from
    // hanging the test.
    while (listed.size() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        listed = client->listKeys();
    }
    // An ASSERT, because the next line reads the first entry.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].comment, "kept");
    // Guards against keys that vanish at once. One second is asked for rather than two, as a
    // lifetime counted in whole seconds can end a little early.
    EXPECT_GE(std::chrono::steady_clock::now() - added, std::chrono::seconds(1));
}

TEST(SshAgentInterop, KeyThatNeedsConfirmationIsUsedOnlyWhenTheUserAgrees) {
    TempDir dir;
    // The agent asks the user through this program, which notes the question and says yes once
    // the file "agree" exists, no before.
    const std::string asked = dir.file("asked"), agree = dir.file("agree");
    // The question arrives as the first argument and is appended to the file. Without "agree" the
    // script prints nothing and ends with a nonzero status, which the agent takes as a no. Mode
    // 0700 makes it executable.
    quorlin::test::writeTextFile(dir.file("askpass"),
                                 "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + asked + "'\n[ -e '" + agree + "' ] && echo yes\n",
                                 0700);
    // The "force" setting makes OpenSSH use the program even without a display or with a terminal
    // at hand.
    SshAgentPeer agent({"SSH_ASKPASS=" + dir.file("askpass"), "SSH_ASKPASS_REQUIRE=force"});
    auto client = connect(agent);
    KeyConstraints confirm;
    // This flag travels to the agent as its demand for confirmation. The other constraints stay at
    // their defaults.
    confirm.flag151 = true;
    std::vector<std::string> publicFiles;
    // The order matters below: publicFiles[0] belongs to the key that asks, publicFiles[1] to the
    // plain one.
    for (const char* comment : {"confirm each use", "plain"}) {
        SshKeyPair pair = generated("ed25519");
        client->addKey(pair.getPrivateKey(), pair.getPublicKey(), comment,
                       std::string(comment) == "plain" ? KeyConstraints{} : confirm);
        // The size is read before the new name is added, which gives 0.pub and then 1.pub.
        publicFiles.push_back(dir.file(std::to_string(publicFiles.size()) + ".pub"));
        quorlin::test::writeTextFile(publicFiles.back(),
                                     common::SshKeyUtils::getFormattedKey(*pair.getPublicKey(), "") + "\n");
    }
    EXPECT_NE(sshAdd(agent, {"-l"}).find("confirm each use"), std::string::npos);
    // The plain key signs without a question.
    sshAdd(agent, {"-T", publicFiles[1]});
    EXPECT_EQ(readTextFile(asked), "");
    // The other one only when the user agrees: asked twice, it signs the second time.
    auto refused =
        runCommand({"ssh-add", "-T", publicFiles[0]}, std::chrono::milliseconds(30000), {agent.environmentEntry()});
    // A refused signature makes ssh-add fail, so this run goes through runCommand, which hands
    // back the exit code for the test to check.
    EXPECT_NE(refused.exitCode, 0) << refused.output;
    // The question quotes the key's comment, so this also shows that the comment reached the
    // agent.
    EXPECT_NE(readTextFile(asked).find("Allow use of key confirm each use?"), std::string::npos) << readTextFile(asked);
    // The script tests for the file's existence, not its content. The agent needs no restart,
    // since the script looks again at each question.
    quorlin::test::writeTextFile(agree, "");
    sshAdd(agent, {"-T", publicFiles[0]});
    // Two questions split the text into three parts: one for the refused use and one for the
    // agreed use.
    EXPECT_EQ(common::text::split(readTextFile(asked), "Allow use of key").size(), 3u) << readTextFile(asked);
}

TEST(SshAgentInterop, ListsWhatSshAddAdded) {
    TempDir dir;
    const std::string key = dir.file("id_ed25519");
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "made by keygen", "-f", key});
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("ca")});
    // The certificate is written beside the private key under the name where ssh-add looks for it.
    runChecked({"ssh-keygen", "-q", "-s", dir.file("ca"), "-I", "listed", "-n", "alice", "-V", "+1h", key + ".pub"});
    SshAgentPeer agent;
    agent.addKey(key);  // with its certificate beside it, ssh-add adds both
    // The client is a temporary and is gone after this line, while the returned identities remain
    // usable.
    std::vector<AgentIdentity> keys = connect(agent)->listKeys();
    ASSERT_EQ(keys.size(), 2u);
    // The agent lists the plain key before its certificate, in the order ssh-add sent them.
    EXPECT_EQ(keyPart(common::SshKeyUtils::getFormattedKey(*keys[0].toPublicKey(), "")), keyPart(readTextFile(key + ".pub")));
    EXPECT_EQ(keys[0].comment, "made by keygen");
    EXPECT_EQ(keys[1].getAlgorithm(), "ssh-ed25519-cert-v01@openssh.com");
    // The cast succeeds only if the blob was parsed as a certificate and not reduced to its plain
    // key.
    EXPECT_TRUE(std::dynamic_pointer_cast<common::OpenSshCertificate>(keys[1].toPublicKey()));
}

TEST(SshAgentInterop, FoundThroughSshAuthSockAndReachedOverTcp) {
    SshAgentPeer agent;
    SshKeyPair pair = generated("ed25519");
    {
        quorlin::test::ScopedEnvironment socket("SSH_AUTH_SOCK", agent.socketPath());
        auto local = SshAgentClient::connectOpenSSHAgent("tarvel");
        // The key belongs to the agent and not to the connection, so it is still there after this
        // client is destroyed at the end of the block.
        local->addKey(pair.getPrivateKey(), pair.getPublicKey(), "through SSH_AUTH_SOCK", {});
    }

    // socat relays one TCP connection on loopback to the agent's socket.
    TempDir dir;
    auto socat = quorlin::test::startListening(
        [&](int port) {
            // Without the fork option socat serves a single connection and ends. The listing and
            // the add below therefore share one client, and a second connect would find nobody
            // listening.
            return std::vector<std::string>{"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                            "UNIX-CONNECT:" + agent.socketPath()};
        },
        dir, "socat");
    // The digits after "ecdsa" give the size, here 256 bits.
    SshKeyPair overTcp = generated("ecdsa256");
    auto remote = SshAgentClient::connectLocalAgent("tarvel", "127.0.0.1:" + std::to_string(socat.port),
                                                    AgentSocketType::TCPIP);
    // The one key is the pair added through SSH_AUTH_SOCK above, which shows that the relay leads
    // to the same agent.
    EXPECT_EQ(remote->listKeys().size(), 1u);
    KeyConstraints hour;
    hour.lifetime = common::UnsignedInteger32(3600);
    remote->addKey(overTcp.getPrivateKey(), overTcp.getPublicKey(), "over tcp", hour);
    remote->close();
    // Read over the agent's own socket, so the check does not depend on the relay, which has done
    // its work by now.
    const std::string listed = sshAdd(agent, {"-L"});
    EXPECT_NE(listed.find("through SSH_AUTH_SOCK"), std::string::npos) << listed;
    EXPECT_NE(listed.find(keyPart(common::SshKeyUtils::getFormattedKey(*overTcp.getPublicKey(), "")) + " over tcp"),
              std::string::npos)
        << listed;
}
