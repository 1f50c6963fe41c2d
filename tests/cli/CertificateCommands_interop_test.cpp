// issue, sign and agent end to end: the built tarvel binary with its own HOME, the
// certificate-server double (which signs with ssh-keygen and a test CA), sshd trusting that CA,
// and a real ssh-agent, all on loopback. Every certificate a command obtains is used for a real
// ssh login.
// GCC 12 reports a false -Wrestrict on std::string concatenation with literals (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/util/Base64.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Files.h"
#include "support/CertServerDouble.h"
#include "support/Net.h"
#include "support/Peers.h"
#include "support/Require.h"
#include "support/TarvelProcess.h"
#include "support/TempDir.h"

namespace quorlin::test {
namespace {
namespace files = common::files;
using nlohmann::json;

// Both the colour codes and the word belong to the expected text. FailureMessages also uses this
// prefix to tell apart the two kinds of failure: messages that begin with it must grow errors.log,
// the others must not.
const std::string kError = "\x1b[31;1mError: \x1b[0m";

// The command goes through sh because "command -v" is a shell builtin. The name is pasted into the
// script unquoted, so pass plain program names only.
bool onPath(const std::string& program) { return runCommand({"sh", "-c", "command -v " + program}).exitCode == 0; }

// Without a line end, find returns npos and substr gives the whole text, so an empty or
// unterminated text is returned as it is.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// "SHA256:..." of a public key file, as ssh-keygen prints it.
std::string fingerprintOf(const std::string& publicKeyFile) {
    // The second blank-separated field is cut out. For "256 SHA256:abc me (ED25519)" the first
    // blank is at 3, so start is 4; the next blank is at 14, and the 10 characters between are
    // "SHA256:abc".
    const std::string line = runChecked({"ssh-keygen", "-l", "-E", "sha256", "-f", publicKeyFile});
    const auto start = line.find(' ') + 1;
    return line.substr(start, line.find(' ', start) - start);
}

// Algorithm and Base64 blob of a public key line, without the comment.
std::string keyPart(const std::string& line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); }

// Each test gets its own home, temporary folder, certificate server and sshd. SetUp links them:
// sshd trusts the server's CA, and "init" stores a login under the home folder that the later
// commands use. The tests then run the binary and compare its output, the requests the server
// recorded, and the files left behind.
class CertificateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        server_.setAccessTokenLifetime(7300);
        // sshd can only be configured once the double has a CA key file, hence the pointer filled
        // in here. Pinning the host key algorithm to ssh-ed25519 lets tests compare the
        // fingerprint sent with that one key, and ::1 is there for the bracketed IPv6 target.
        sshd_ = std::make_unique<SshdPeer>(SshdOptions{
            {"TrustedUserCAKeys " + server_.caPublicKeyPath(), "HostKeyAlgorithms ssh-ed25519", "ListenAddress ::1"}, {}});
        // This is a complete device login, so one DeviceAuthorization request has already been
        // counted when a test body starts. A fatal failure here keeps the body from running.
        auto r = run({"init", "--poll-interval", "1", server_.baseUrl()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // Whatever the double noted as wrong during the test fails it here, even if the commands
    // themselves looked fine.
    void TearDown() override { EXPECT_TRUE(server_.problems().empty()) << ::testing::PrintToString(server_.problems()); }

    // emplace does not replace an existing entry, so a test that passes its own TMPDIR keeps it;
    // LocalChecksComeBeforeTheRequest depends on that. The map is taken by value so that it can be
    // completed here.
    ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        env.emplace("TMPDIR", tmp_.path());
        return runTarvel(home_.path(), args, env);
    }
    std::string target() const { return sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()); }

    // Logs in with ssh and runs "echo logged-in"; the options name the key (or the agent).
    CommandResult login(std::vector<std::string> options, const std::vector<std::string>& env = {}) {
        // The user's own ssh configuration and known hosts are kept out. BatchMode makes ssh fail
        // instead of waiting at a prompt, and LogLevel=ERROR hides the notice about a newly added
        // host key, which would otherwise break comparisons with exactly "logged-in\n".
        std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                      "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p",
                                      std::to_string(sshd_->port())};
        // The caller's options must go in before the destination, because ssh takes what follows
        // the destination as the remote command.
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {sshd_->user() + "@127.0.0.1", "echo", "logged-in"});
        return runCommand(argv, std::chrono::seconds(30), env);
    }
    CommandResult loginWithKey(const std::string& key, const std::string& certificate) {
        // Shutting out agents means that a successful login comes from the given key and
        // certificate, not from an identity that happens to be loaded in the environment.
        return login({"-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-i", key, "-o", "CertificateFile=" + certificate});
    }
    std::string errorsLog() const { return readTextFile(home_.path() + "/.tarvel/errors.log"); }
    // Needs at least one recorded sign request, since back() on an empty list is undefined. The
    // tests call it after asserting that a command succeeded.
    json lastSignRequest() const { return json::parse(server_.requests(Endpoint::Sign).back().body); }

    // The home folder is separate from tmp_ so that the stored configuration and errors.log never
    // show up when a test lists tmp_ for leftovers.
    TempDir home_;
    TempDir tmp_;
    CertServerDouble server_;
    std::unique_ptr<SshdPeer> sshd_;
};

TEST_F(CertificateCommands, IssueWritesKeyFilesThatLogIn) {
    // The second case gives only a bit count and no key type, and still expects RSA in both the
    // file name and the request.
    struct Case {
        std::vector<std::string> options;
        std::string namePart, type;
    } cases[] = {{{}, "-ed25519-", "ED25519"}, {{"-b", "2048"}, "-rsa-", "RSA"}};
    for (const auto& c : cases) {
        std::vector<std::string> args{"issue", target()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string path = firstLine(r.out);
        // Comparing the whole output with the path and one line end proves that nothing else was
        // printed, so a shell can capture the path directly.
        EXPECT_EQ(r.out, path + "\n");
        // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
        // The same idiom is used throughout these tests.
        EXPECT_EQ(path.rfind(tmp_.path() + "/tarvel-ephemeral" + c.namePart, 0), 0u) << path;
        // The public key and the certificate are held to the same owner-only mode as the private
        // key.
        for (const std::string& f : {path, path + ".pub", path + "-cert.pub"}) EXPECT_EQ(files::modeOf(f), 0600u) << f;
        EXPECT_FALSE(files::exists(path + ".ppk"));
        // The request named the target's user, the host key's fingerprint (as ssh-keygen prints it)
        // and the key type.
        auto body = lastSignRequest();
        EXPECT_EQ(body["principal"], sshd_->user());
        EXPECT_EQ(body["certificate_type"], c.type);
        // The key is expected in the request as the full line of the .pub file, including its
        // comment if there is one.
        EXPECT_EQ(body["public_key"], firstLine(readTextFile(path + ".pub")));
        EXPECT_EQ(body["server_fingerprint"], fingerprintOf(sshd_->hostKeyPath("ed25519") + ".pub"));
        // The login is the real proof: it works only if the private key, the certificate, the
        // principal and the CA that signed all fit together.
        auto ssh = loginWithKey(path, path + "-cert.pub");
        EXPECT_EQ(ssh.exitCode, 0) << ssh.output << sshd_->log();
        EXPECT_EQ(ssh.output, "logged-in\n");
    }
    // The probe comes as "tarvel-probe" and offers no key and no password.
    const std::string log = sshd_->log();
    EXPECT_NE(log.find("Invalid user tarvel-probe"), std::string::npos) << log;
    EXPECT_EQ(log.find("publickey for invalid user tarvel-probe"), std::string::npos) << log;
    EXPECT_EQ(log.find("password for invalid user tarvel-probe"), std::string::npos) << log;
}

TEST_F(CertificateCommands, ProbeReachesBracketedIpv6AndWeakOnlyHostKeys) {
    // The brackets keep the colons of the address apart from the one before the port, as in
    // "[::1]:2222".
    auto r = run({"issue", sshd_->user() + "@[::1]:" + std::to_string(sshd_->port())});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lastSignRequest()["server_fingerprint"], fingerprintOf(sshd_->hostKeyPath("ed25519") + ".pub"));
    // A server whose only host key algorithm is SHA-1 RSA, which the probe's level still offers.
    SshdPeer weak(SshdOptions{{"HostKeyAlgorithms ssh-rsa"}, {}});
    // Only the probe talks to this second sshd. The command needs nothing from it but its host
    // key, so no login follows and the user name does not matter.
    r = run({"issue", "alice@127.0.0.1:" + std::to_string(weak.port())});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lastSignRequest()["server_fingerprint"], fingerprintOf(weak.hostKeyPath("rsa") + ".pub"));
}

TEST_F(CertificateCommands, IssueWritesAPuttyKeyThatPuttygenReadsBack) {
    QUORLIN_REQUIRE(onPath("puttygen"), "puttygen");
    auto r = run({"issue", "--putty-ppk", target()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string path = firstLine(r.out);
    EXPECT_EQ(files::modeOf(path + ".ppk"), 0600u);
    EXPECT_EQ(readTextFile(path + ".ppk").rfind("PuTTY-User-Key-File-", 0), 0u);
    // The .ppk is converted back to an OpenSSH public key and compared by algorithm and blob
    // alone, because the comment need not survive the round trip.
    runChecked({"puttygen", path + ".ppk", "-O", "public-openssh", "-o", tmp_.file("back.pub")});
    EXPECT_EQ(keyPart(firstLine(readTextFile(tmp_.file("back.pub")))), keyPart(firstLine(readTextFile(path + ".pub"))));
    auto ssh = loginWithKey(path, path + "-cert.pub");
    EXPECT_EQ(ssh.exitCode, 0) << ssh.output;

    // Without puttygen on the search path the key files are written, then the start fails.
    r = run({"issue", "--putty-ppk", target()}, {{"PATH", home_.path()}});
    EXPECT_EQ(r.exitCode, 1);
    // The path is not printed on standard output in this case, so a caller capturing it gets
    // nothing; the error text is the only place that names the files.
    EXPECT_EQ(r.out, "");
    // The report names the key files that were written, then the failed start.
    EXPECT_EQ(r.err.rfind(kError + "The PuTTY key was not written; the key files are: " + tmp_.path() + "/tarvel-ephemeral-", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("Cannot run program \"puttygen\": "), std::string::npos) << r.err;
    std::size_t written = 0;
    // Each regular file adds 1 and a folder adds 0, and the iterator does not descend. The
    // expected total of 8 therefore counts the files directly inside tmp_.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) written += e.is_regular_file();
    EXPECT_EQ(written, 4u + 1u + 3u);  // the first run's four files, back.pub, and this run's three
}

TEST_F(CertificateCommands, SignCertifiesAnExistingKeyToAFileOrStandardOutput) {
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "me", "-f", tmp_.file("id")});
    // With blanks and line ends around the key, and --type in small letters.
    writeTextFile(tmp_.file("padded.pub"), "\n  " + firstLine(readTextFile(tmp_.file("id.pub"))) + "  \n\n");
    auto r = run({"sign", "-k", tmp_.file("padded.pub"), "-o", tmp_.file("id-cert.pub"), "--type", "ed25519", target()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Certificate written to " + tmp_.file("id-cert.pub") + "\n");
    // The blanks and line ends around the key must be gone, while the comment "me" inside the line
    // stays.
    EXPECT_EQ(lastSignRequest()["public_key"], firstLine(readTextFile(tmp_.file("id.pub"))));
    EXPECT_EQ(lastSignRequest()["certificate_type"], "ED25519");
    const std::string written = readTextFile(tmp_.file("id-cert.pub"));
    // The first line end must also be the last character, which means exactly one line.
    EXPECT_EQ(written.find('\n'), written.size() - 1);
    auto ssh = loginWithKey(tmp_.file("id"), tmp_.file("id-cert.pub"));
    EXPECT_EQ(ssh.exitCode, 0) << ssh.output;

    r = run({"sign", "-k", tmp_.file("id.pub"), target()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // For an empty output both sides would be the largest size_t and compare equal, so the prefix
    // check that follows is what rules out an empty result.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // the certificate line alone
    EXPECT_EQ(r.out.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u);
    writeTextFile(tmp_.file("stdout-cert.pub"), r.out);
    ssh = loginWithKey(tmp_.file("id"), tmp_.file("stdout-cert.pub"));
    EXPECT_EQ(ssh.exitCode, 0) << ssh.output;
}

// Options written as the usage shows them, and an empty value after "=".
TEST_F(CertificateCommands, OptionsAsTheUsageShowsThem) {
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp_.file("id")});
    // Here the short options carry their values after "=", and the sign must not become part of
    // the file name. The later read of id-cert.pub confirms this for -o.
    auto r = run({"sign", "-k=" + tmp_.file("id.pub"), "-o=" + tmp_.file("id-cert.pub"), target()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Certificate written to " + tmp_.file("id-cert.pub") + "\n");
    EXPECT_EQ(readTextFile(tmp_.file("id-cert.pub")).rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u);
    if (onPath("puttygen")) {
        // If the empty value made the parser take the next argument, --putty-ppk would be used up
        // as the time zone. The .ppk file shows that it still worked as an option, and the request
        // shows that the zone came from TZ.
        r = run({"issue", "--timezone=", "--putty-ppk", target()}, {{"TZ", "Asia/Tokyo"}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(files::exists(firstLine(r.out) + ".ppk"));
        EXPECT_EQ(lastSignRequest()["timezone"], "Asia/Tokyo");  // the system's zone, not "--putty-ppk"
    }
}

TEST_F(CertificateCommands, SignRefusesAPrivateKeyBeforeAnythingIsSent) {
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp_.file("id")});
    auto r = run({"sign", "-k", tmp_.file("id"), target()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(firstLine(r.err),
              kError + "Refusing to send " + tmp_.file("id") + ": it holds a private key; give the public key file (.pub)");
    // The exit code alone would not show whether the key had already gone out; the server's count
    // does.
    EXPECT_EQ(server_.count(Endpoint::Sign), 0u);
}

TEST_F(CertificateCommands, AgentLoadsTheKeyForTheCertificatesLifetime) {
    SshAgentPeer agent;
    // The same socket is passed in two forms: as a map for tarvel, and through environmentEntry()
    // for the programs started with runCommand.
    const std::map<std::string, std::string> env{{"SSH_AUTH_SOCK", agent.socketPath()}};
    // Only the output is used. ssh-add -L ends with a non-zero code when the agent is empty, which
    // is an expected state later in this test.
    auto identities = [&] { return runCommand({"ssh-add", "-L"}, std::chrono::seconds(10), {agent.environmentEntry()}).output; };

    auto r = run({"agent", target()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string comment = sshd_->user() + "@tarvel";
    EXPECT_EQ(r.out.rfind("Identity added to ssh-agent: " + comment + " (valid for ", 0), 0u) << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));  // nothing written to disk
    const std::string listed = identities();
    EXPECT_EQ(listed.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u) << listed;
    EXPECT_NE(listed.find(" " + comment + "\n"), std::string::npos) << listed;
    // No key file is named here, and none was written, so the identity has to come from the agent.
    auto ssh = login({"-o", "IdentityAgent=" + agent.socketPath()});
    EXPECT_EQ(ssh.exitCode, 0) << ssh.output << sshd_->log();

    // A certificate of a few seconds: the agent drops the key when it ends.
    runChecked({"ssh-add", "-D"}, std::chrono::seconds(10), {agent.environmentEntry()});
    // The certificate began a minute ago and ends five seconds after signing, so it is valid when
    // the command receives it and soon is not.
    server_.setCertificateValidity("-1m:+5s");
    r = run({"agent", "-b", "2048", target()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(identities().rfind("ssh-rsa-cert-v01@openssh.com ", 0), 0u);
    bool dropped = false;
    // Up to 100 rounds with pauses of 100 ms give at least 10 seconds, well past the 5 second
    // validity, and the loop stops as soon as the key has gone.
    for (int i = 0; i < 100 && !dropped; ++i) {
        dropped = identities().find("cert-v01") == std::string::npos;
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(dropped);

    // Valid without end: added without a lifetime.
    server_.setCertificateValidity("always:forever");
    r = run({"agent", target()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Identity added to ssh-agent: " + comment + " (valid without end)\n");
    EXPECT_NE(identities().find(" " + comment + "\n"), std::string::npos);
}

TEST_F(CertificateCommands, ReauthenticatesAfterARefusedRefresh) {
    std::string folder = server_.baseUrl().substr(server_.baseUrl().find("://") + 3);
    std::replace(folder.begin(), folder.end(), ':', '_');
    const std::string config = home_.path() + "/.tarvel/" + folder + "/config.json";
    auto c = json::parse(files::readText(config));
    // Both changes are needed to force a new login. The moment 1 is long past, so the stored
    // access token counts as expired, and the refused refresh then leaves only the device
    // dialogue.
    c["accessTokenExpiresAt"] = 1;
    files::writeAtomic(config, c.dump());
    server_.setRefreshTokensExpired(true);
    auto r = run({"issue", target()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The dialogue is on standard error; standard output is the path alone, as p=$(tarvel issue)
    // takes it.
    EXPECT_EQ(r.err.rfind("Device authorization has expired. Refresh your login with " + server_.baseUrl() + "\n", 0), 0u);
    EXPECT_NE(r.err.find("  Visit: " + server_.baseUrl()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nAuthorized!\n"), std::string::npos) << r.err;
    const std::string path = firstLine(r.out);
    EXPECT_EQ(r.out, path + "\n");
    EXPECT_EQ(path.rfind(tmp_.path() + "/tarvel-ephemeral-ed25519-", 0), 0u) << r.out;
    // One authorization is from init in SetUp and one from this command. The single sign request
    // shows that signing waited for the new login.
    EXPECT_EQ(server_.count(Endpoint::DeviceAuthorization), 2u);
    EXPECT_EQ(server_.count(Endpoint::Sign), 1u);

    // sign to standard output and agent: the same, their one result line.
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp_.file("id")});
    SshAgentPeer agent;
    struct Case {
        std::vector<std::string> args;
        std::string outStart;
    } cases[] = {{{"sign", "-k", tmp_.file("id.pub"), target()}, "ssh-ed25519-cert-v01@openssh.com "},
                 {{"agent", target()}, "Identity added to ssh-agent: "}};
    for (const auto& k : cases) {
        // The configuration is read afresh in each round because the previous command logged in
        // again and stored new values. Expiring the token once more makes this command go through
        // the dialogue too.
        auto stored = json::parse(files::readText(config));
        stored["accessTokenExpiresAt"] = 1;
        files::writeAtomic(config, stored.dump());
        r = run(k.args, {{"SSH_AUTH_SOCK", agent.socketPath()}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("\nAuthorized!\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.rfind(k.outStart, 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    }
}

// A certificate whose authority key names an algorithm made of escape sequences: the parser's
// error names it, and the error report and the log show it escaped.
TEST_F(CertificateCommands, AgentShowsACraftedCertificatesNamesEscaped) {
    common::ByteArrayWriter authority;
    // On a terminal, the raw bytes would set the window title and then clear the screen. The
    // authority key consists of this name alone, with no key data after it.
    authority.writeString("evil\x1b]0;pwned\x07\x1b[2J");
    common::ByteArrayWriter blob;
    // The fields must follow the order of the OpenSSH ed25519 certificate format, because the
    // parser has to get through all the earlier ones to reach the authority key.
    blob.writeString("ssh-ed25519-cert-v01@openssh.com");
    blob.writeBinaryString(std::vector<std::uint8_t>(32, 1));  // nonce
    blob.writeBinaryString(std::vector<std::uint8_t>(32, 2));  // key
    blob.writeUINT64(std::uint64_t{1});
    // Type 1 marks a user certificate; 2 would be a host certificate, which the commands refuse
    // with a different message.
    blob.writeInt(1);
    blob.writeString("id");
    blob.writeBinaryString({});
    // Starting at 0 and ending at the largest 64-bit value, which stands for no end, the
    // certificate is valid at any time, so its dates cannot cause the refusal.
    blob.writeUINT64(std::uint64_t{0});
    blob.writeUINT64(~std::uint64_t{0});
    blob.writeBinaryString({});
    blob.writeBinaryString({});
    blob.writeString("");
    blob.writeBinaryString(authority.toByteArray());
    blob.writeBinaryString({});
    const std::string line = "ssh-ed25519-cert-v01@openssh.com " + common::Base64::encodeBytes(blob.toByteArray(), true);
    // A queued reply takes the place of the double's own signing for the next sign request.
    server_.enqueue(Endpoint::Sign, Reply::json(200, json({{"certificate", line}}).dump()));

    SshAgentPeer agent;
    auto r = run({"agent", target()}, {{"SSH_AUTH_SOCK", agent.socketPath()}});
    EXPECT_EQ(r.exitCode, 1);
    const auto report = r.err.find(kError);
    ASSERT_NE(report, std::string::npos) << r.err;
    std::string shown = r.err.substr(report);
    // The report's own colour codes are removed first, every occurrence of each. Any escape
    // character still left must then have come from the certificate.
    for (const std::string colour : {"\x1b[31;1m", "\x1b[2m", "\x1b[0m"})
        for (auto at = shown.find(colour); at != std::string::npos; at = shown.find(colour)) shown.erase(at, colour.size());
    // The doubled backslashes stand for visible text: the name must appear with the four
    // characters \x1b where the escape byte was.
    EXPECT_NE(shown.find("evil\\x1b]0;pwned\\x07\\x1b[2J is not supported\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    // The log is checked without removing anything, so it may contain neither raw bytes from the
    // certificate nor colours.
    EXPECT_EQ(errorsLog().find('\x1b'), std::string::npos) << errorsLog();
}

// Certificate answers that are no usable certificate for the key that was sent, now: each command
// refuses them with exit code 1 and leaves nothing (no key files, no output file, nothing in the
// agent).
TEST_F(CertificateCommands, RefusesAnswersThatAreNoUsableCertificate) {
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp_.file("id")});
    // These keys live in their own folder, so tmp_ holds only id and id.pub and anything else
    // found there was left by a command.
    TempDir keys;
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys.file("ca")});
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys.file("other")});
    // ssh-keygen writes the certificate beside the key as <key>-cert.pub. Both calls below use the
    // same key, so the second overwrites the file of the first; returning the text rather than the
    // path keeps both certificates.
    auto certify = [&](const std::string& key, bool host) {
        std::vector<std::string> argv{"ssh-keygen", "-q", "-s", keys.file("ca"), "-I", "x", "-n", sshd_->user(), "-V", "-5m:+1h"};
        if (host) argv.push_back("-h");
        argv.push_back(key + ".pub");
        runChecked(argv);
        return firstLine(readTextFile(key + "-cert.pub"));
    };
    const std::string otherCert = certify(keys.file("other"), false);
    const std::string hostCert = certify(keys.file("other"), true);
    const std::string plainKey = firstLine(readTextFile(tmp_.file("id.pub")));
    const std::string oneLine = "Unexpected response: server did not return one certificate line\n";
    // The rows also pin down the order of the checks. Two certificates for another key must be
    // reported as not being one line, and the host certificate, also for another key, must be
    // reported as a host certificate.
    struct Answer {
        std::optional<std::string> certificate;  // none: the double signs, with the validity below
        std::string validity;
        std::string err;  // standard error; empty: only that the report is there
    } answers[] = {
        {plainKey, "", "Unexpected response: server did not return an SSH certificate\n"},
        {"hello", "", ""},
        {otherCert + "\n" + otherCert, "", oneLine},
        {otherCert + "\x1b[2J", "", oneLine},
        {otherCert, "", "Unexpected response: the certificate is not for the public key that was sent\n"},
        {hostCert, "", "Unexpected response: server returned a host certificate, not a user certificate\n"},
        {std::nullopt, "-10m:-5m", "Error: received certificate is already expired\n"},
        {std::nullopt, "+1h:+2h", "Error: received certificate is not valid yet (valid from "},
    };
    SshAgentPeer agent;
    const std::map<std::string, std::string> env{{"SSH_AUTH_SOCK", agent.socketPath()}};
    const std::vector<std::vector<std::string>> commands{
        {"issue", target()}, {"sign", "-k", tmp_.file("id.pub"), "-o", tmp_.file("out-cert.pub"), target()},
        {"sign", "-k", tmp_.file("id.pub"), target()}, {"agent", target()}};
    // Eight answers against four command forms make 32 runs, all with the same agent, so a key
    // wrongly loaded by one run would also show in the next.
    for (const auto& a : answers) {
        for (const auto& command : commands) {
            const std::string label = ::testing::PrintToString(command) + " " + a.certificate.value_or(a.validity);
            // One answer is queued per run, and the count below must rise by exactly one. A
            // command that sent no request would leave its answer behind for the next run.
            if (a.certificate) server_.enqueue(Endpoint::Sign, Reply::json(200, json({{"certificate", *a.certificate}}).dump()));
            // The double keeps the last validity it was given, so it is set in every round, going
            // back to a normal range when the row names none.
            server_.setCertificateValidity(a.validity.empty() ? "-5m:+1h" : a.validity);
            const std::size_t before = server_.count(Endpoint::Sign);
            auto r = run(command, env);
            EXPECT_EQ(server_.count(Endpoint::Sign), before + 1) << label;
            EXPECT_EQ(r.exitCode, 1) << label << r.err;
            EXPECT_EQ(r.out, "") << label;
            if (a.err.empty())
                EXPECT_EQ(r.err.rfind(kError, 0), 0u) << label << r.err;
            else
                EXPECT_EQ(r.err.substr(0, a.err.size()), a.err) << label << r.err;
            std::vector<std::string> left;
            // The two names skipped are the input key pair. Everything else counts as left over,
            // including out-cert.pub from the sign form with -o.
            for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
                if (e.path().filename() != "id" && e.path().filename() != "id.pub") left.push_back(e.path().filename());
            EXPECT_TRUE(left.empty()) << label << ::testing::PrintToString(left);
            const auto listed = runCommand({"ssh-add", "-L"}, std::chrono::seconds(10), {agent.environmentEntry()});
            EXPECT_EQ(listed.output.find("cert-v01"), std::string::npos) << label << listed.output;
        }
    }
}

// The checks of what a command needs after the request come before it: a failure there sends no
// certificate request.
TEST_F(CertificateCommands, LocalChecksComeBeforeTheRequest) {
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp_.file("id")});
    writeTextFile(tmp_.file("plain-file"), "x");
    const std::string missing = tmp_.file("missing");
    // Each row breaks something local: the agent socket, the temporary folder, the output file or
    // the bit count. 16385 is the first value above the limit of 16384.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;  // after "Error: "
    } cases[] = {
        {{"agent", target()}, {{"SSH_AUTH_SOCK", missing}}, "Cannot use the SSH agent at " + missing + " (SSH_AUTH_SOCK)\n"},
        {{"issue", target()}, {{"TMPDIR", missing}},
         "Temporary folder " + missing + " (TMPDIR) is not a writable folder: No such file or directory\n"},
        {{"issue", target()}, {{"TMPDIR", tmp_.file("plain-file")}},
         "Temporary folder " + tmp_.file("plain-file") + " (TMPDIR) is not a writable folder: not a folder\n"},
        {{"sign", "-k", tmp_.file("id.pub"), "-o", missing + "/cert.pub", target()}, {},
         "Cannot write " + missing + "/cert.pub: No such file or directory\n"},
        {{"sign", "-k", tmp_.file("id.pub"), "-o", tmp_.path(), target()}, {}, "Cannot write " + tmp_.path() + ": Is a directory\n"},
        {{"sign", "-k", tmp_.file("id.pub"), "-o=", target()}, {}, "The output file name is empty\n"},
        {{"issue", "-b", "65536", target()}, {}, "RSA bit count must be <= 16384\n"},
        {{"agent", "--bits=16385", target()}, {}, "RSA bit count must be <= 16384\n"},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        auto r = run(c.args, c.env);
        EXPECT_EQ(r.exitCode, 1) << label << r.err;
        EXPECT_EQ(r.out, "") << label;
        // Only the start is compared, since lines about the cause may follow the message.
        EXPECT_EQ(r.err.substr(0, kError.size() + c.err.size()), kError + c.err) << label << r.err;
    }
    EXPECT_EQ(server_.count(Endpoint::Sign), 0u);
    // The missing path served as agent socket, temporary folder and parent of an output file. None
    // of these runs may have created it.
    EXPECT_FALSE(files::exists(missing));
}

// An agent that takes the connection and never answers: the command ends after the bound, names
// the agent, and has asked the server for nothing.
TEST_F(CertificateCommands, AnAgentThatNeverAnswersEndsTheCommandBeforeTheRequest) {
    const std::string path = tmp_.file("silent.sock");
    // Nothing here calls accept. The kernel completes connections into the listen backlog, so the
    // client connects and can send its request but never gets an answer.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed, so the path stays terminated although only its characters are
    // copied. It must be shorter than sun_path.
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // This call lasts about as long as the client's 30 second limit. The listener is closed only
    // afterwards, because closing it earlier would end the connection and produce a different
    // error.
    auto r = run({"agent", target()}, {{"SSH_AUTH_SOCK", path}});
    ::close(listener);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(firstLine(r.err), kError + "Cannot use the SSH agent at " + path + " (SSH_AUTH_SOCK): it did not answer within 30 s");
    EXPECT_EQ(server_.count(Endpoint::Sign), 0u);
}

// A result that cannot be written to standard output is an error, and issue's key files, whose
// path nobody learnt, are removed.
TEST_F(CertificateCommands, AFailedWriteOfTheResultIsAnError) {
    QUORLIN_REQUIRE(files::exists("/dev/full"), "/dev/full");
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp_.file("id")});
    SshAgentPeer agent;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"issue", target()}, {"sign", "-k", tmp_.file("id.pub"), target()}, {"agent", target()}}) {
        // The binary becomes $0 and its arguments "$@", so the quoting keeps each argument whole.
        // Because of exec, the exit code is tarvel's own, and only standard output goes to
        // /dev/full, where every write fails for lack of space.
        std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", TARVEL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = runCommand(argv, std::chrono::seconds(60),
                            {"HOME=" + home_.path(), "TMPDIR=" + tmp_.path(), agent.environmentEntry()});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("Cannot write to standard output: No space left on device"), std::string::npos) << r.output;
    }
    std::vector<std::string> left;
    // Only names of issue's key files are collected, as the input key pair is in the same folder
    // and stays.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
        if (e.path().filename().string().rfind("tarvel-ephemeral", 0) == 0) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// Ctrl-C while puttygen runs stops it and leaves neither its private folder nor the key files.
TEST_F(CertificateCommands, AnInterruptDuringThePuttyStepLeavesNothing) {
    TempDir bin;
    // A puttygen that never ends: its process id is noted first.
    writeTextFile(bin.file("puttygen"), "#!/bin/sh\necho $$ > " + bin.file("pid") + ".new\nmv " + bin.file("pid") + ".new " +
                                            bin.file("pid") + "\nexec sleep 300\n",
                  0700);
    // The id file is removed at the start of each round; otherwise the second round would find the
    // first one's file at once and signal tarvel before its puttygen had started.
    for (int signal : {SIGINT, SIGTERM}) {
        ::unlink(bin.file("pid").c_str());
        pid_t puttygen = 0;
        auto r = runTarvelWhile("", home_.path(), {"issue", "--putty-ppk", target()},
                                {{"TMPDIR", tmp_.path()}, {"PATH", bin.path() + ":/usr/bin:/bin"}}, [&](pid_t tarvel) {
                                    for (int i = 0; i < 600 && !files::exists(bin.file("pid")); ++i)
                                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                    // If the file never appears, the id stays 0, but the signal is
                                    // still sent so that the run comes to an end.
                                    if (files::exists(bin.file("pid"))) puttygen = std::stoi(readTextFile(bin.file("pid")));
                                    ::kill(tarvel, signal);
                                });
        // This must stay fatal and come before the kill calls: with an id of 0 they would address
        // the test's own process group, and SIGKILL would end the test run itself.
        ASSERT_GT(puttygen, 0) << r.err;
        // Signal 0 delivers nothing and only asks whether the process exists. A process that has
        // ended but has not been waited for still exists in this sense.
        const bool alive = ::kill(puttygen, 0) == 0;
        if (alive) ::kill(puttygen, SIGKILL);  // not left behind by a failing run
        // tarvel must end by the same signal it received, which lets a calling shell see the
        // interrupt, rather than with an ordinary exit code.
        EXPECT_EQ(r.signal, signal) << r.exitCode << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(alive);
        std::vector<std::string> left;
        // No names are skipped here, because this test puts nothing of its own into tmp_.
        for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) left.push_back(e.path().filename());
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
}

// Every failure the commands report, with what reaches the terminal and the exit code.
TEST_F(CertificateCommands, FailureMessages) {
    const std::string port = std::to_string(sshd_->port());
    const std::string user = sshd_->user();
    // No one listens on this port, so a connection to it is refused at once.
    const std::string closed = std::to_string(freeLoopbackPort());
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp_.file("id")});
    const std::string plainKey = firstLine(readTextFile(tmp_.file("id.pub")));
    // Without a reply the double signs with the given validity. The same server error is expected
    // in two forms: issue reports it through the error report, while sign prints just the one
    // line.
    struct Case {
        std::vector<std::string> args;
        std::string err;  // the start of standard error
        std::optional<Reply> signReply = std::nullopt;
        std::string validity = "-5m:+1h";
        std::map<std::string, std::string> env = {};
    } cases[] = {
        {{"issue", " "}, kError + "Connection target cannot be empty\n"},
        {{"sign", "-k", "k", "alicehost"}, kError + "Invalid connection target format. Expected: username@hostname[:port]\n"},
        {{"agent", "a@b@c"}, kError + "Invalid connection target format. Expected: username@hostname[:port]\n"},
        {{"issue", "@host"}, kError + "Username cannot be empty\n"},
        {{"issue", "alice@ "}, kError + "Hostname cannot be empty\n"},
        {{"issue", "alice@[]:22"}, kError + "Hostname cannot be empty\n"},
        {{"issue", "alice@host:"}, kError + "Port must be a valid integer\n"},
        {{"issue", "alice@host:abc"}, kError + "Port must be a valid integer\n\x1b[31;1m  \u2192 \x1b[0m\x1b[2mFor input string: \"abc\""},
        {{"issue", "alice@host:65536"}, kError + "Port must be between 1 and 65535\n"},
        {{"issue", "alice@127.0.0.1:" + closed}, kError + "Failed to resolve host key for 127.0.0.1:" + closed + "\n"},
        {{"issue", "-t", "dsa", user + "@127.0.0.1:" + port}, kError + "Key type must be ED25519 or RSA\n"},
        {{"agent", "-t", "ed25519", "-b", "256", user + "@127.0.0.1:" + port}, kError + "Bit count is not supported for ED25519 keys\n"},
        {{"issue", "--type", "rsa", "-b", "1024", user + "@127.0.0.1:" + port}, kError + "RSA bit count must be >= 2048\n"},
        {{"issue", "-s", "http://127.0.0.1:1", user + "@127.0.0.1:" + port},
         kError + "Certificate request failed: DPoP key not found for http://127.0.0.1:1"},
        {{"issue", user + "@127.0.0.1:" + port},
         kError + "Certificate request failed: Server returned 500 for sign: {\"error\":\"boom\\x1b[2J\"}\n",
         Reply::json(500, "{\"error\":\"boom\x1b[2J\"}")},
        {{"sign", "-k", tmp_.file("id.pub"), user + "@127.0.0.1:" + port},
         "Certificate request failed: Server returned 500 for sign: {\"error\":\"boom\\x1b[2J\"}\n",
         Reply::json(500, "{\"error\":\"boom\x1b[2J\"}")},
        {{"agent", user + "@127.0.0.1:" + port}, "Certificate request failed: Certificate response missing certificate\n",
         Reply::json(200, "{}")},
        {{"sign", "-k", tmp_.file("missing.pub"), user + "@127.0.0.1:" + port}, kError + tmp_.file("missing.pub")},
        {{"agent", user + "@127.0.0.1:" + port}, "Unexpected response: server did not return an SSH certificate\n",
         Reply::json(200, json({{"certificate", plainKey}}).dump())},
        {{"agent", user + "@127.0.0.1:" + port}, "Error: received certificate is already expired\n", std::nullopt, "-10m:-5m"},
        {{"agent", user + "@127.0.0.1:" + port},
         kError + "No SSH agent to load the key into: SSH_AUTH_SOCK is not set (start one with eval \"$(ssh-agent)\")\n",
         std::nullopt, "-5m:+1h", {{"SSH_AUTH_SOCK", ""}}},
    };
    SshAgentPeer agent;
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        // A reply is queued only for rows whose command gets as far as the sign request, so it is
        // used up there and does not reach a later row.
        if (c.signReply) server_.enqueue(Endpoint::Sign, *c.signReply);
        server_.setCertificateValidity(c.validity);
        const std::size_t logged = errorsLog().size();
        auto env = c.env;
        // A row's own SSH_AUTH_SOCK wins over the working agent. The last row relies on this with
        // an empty value, which must count as not set.
        env.emplace("SSH_AUTH_SOCK", agent.socketPath());
        auto r = run(c.args, env);
        EXPECT_EQ(r.exitCode, 1) << label << r.err;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << label << "\n" << r.err;
        // Errors go through the error report and the log; what the command reports itself is
        // its one line, not logged.
        if (c.err.rfind(kError, 0) == 0) {
            EXPECT_GT(errorsLog().size(), logged) << label;
        } else {
            // Here the whole of standard error must match, so there is no prefix and no cause line
            // after the message.
            EXPECT_EQ(r.err, c.err) << label;
            EXPECT_EQ(errorsLog().size(), logged) << label;
        }
    }
    // The probe's cause line for the refused port names the connection's failure.
    auto r = run({"issue", "alice@127.0.0.1:" + closed});
    EXPECT_NE(r.err.find("\u2192 "), std::string::npos) << r.err;
    // No server configured at all.
    TempDir other;
    // run() would use the home folder prepared in SetUp, so the binary is started directly with a
    // new one in which init never ran.
    r = runTarvel(other.path(), {"issue", target()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(firstLine(r.err),
              kError + "No server specified and no default server configured. Run 'tarvel init <server>' first.");
}

}  // namespace
}  // namespace quorlin::test
