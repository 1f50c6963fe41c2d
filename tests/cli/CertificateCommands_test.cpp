// The parts of the certificate commands that work without an SSH server or an agent: splitting
// connection targets, the key type rules, the private-key refusal of sign, the agent lifetime,
// the key files (names, modes, refusing existing files), the PuTTY step with stand-in puttygen
// programs, and the certificate request with its re-authentication.
// GCC 12 reports a false -Wrestrict on std::string concatenation with literals (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "cli/AgentCommand.h"
#include "cli/CertificateCheck.h"
#include "cli/CertificateRequest.h"
#include "cli/EphemeralKeyFiles.h"
#include "cli/EphemeralKeys.h"
#include "cli/FilesystemDeviceStore.h"
#include "cli/InitCommand.h"
#include "cli/SignCommand.h"
#include "cli/SshHostKeyResolver.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/Text.h"
#include "lib/Clock.h"
#include "support/CertServerDouble.h"
#include "support/Errors.h"
#include "support/Process.h"
#include "support/ScopedProperties.h"
#include "support/TempDir.h"

namespace tarvel {
namespace {
namespace common = quorlin::common;
namespace files = quorlin::common::files;
namespace lib = quorlin::lib;
using quorlin::test::CertServerDouble;
using quorlin::test::Endpoint;
using quorlin::test::Reply;
using quorlin::test::ScopedEnvironment;
using quorlin::test::TempDir;

TEST(SshHostKeyResolver, SplitsTargetsAtTheAtSignAndTheLastColon) {
    struct Case {
        std::string target, user, host;
        int port;
    } cases[] = {
        {"alice@host", "alice", "host", 22},
        {"alice@host:2222", "alice", "host", 2222},
        {" alice @ host : 2222 ", "alice", "host", 2222},
        {"alice@host:+22", "alice", "host", 22},
        {"alice@:2222", "alice", ":2222", 22},  // a colon first in the host part is no port
        {"alice@ :", "alice", ":", 22},
        {"alice@::1", "alice", ":", 1},
        // A bracketed address is probed without its brackets.
        {"alice@[::1]:2200", "alice", "::1", 2200},
        {"alice@[::1]", "alice", "::1", 22},
        {"alice@[ fe80::1 ] : 23", "alice", "fe80::1", 23},
    };
    for (const auto& c : cases) {
        auto t = SshHostKeyResolver::parseTarget(c.target);
        EXPECT_EQ(t.username, c.user) << c.target;
        EXPECT_EQ(t.host, c.host) << c.target;
        EXPECT_EQ(t.port, c.port) << c.target;
    }
    // An empty address in brackets is no host (it must never become the local machine).
    for (const char* target : {"alice@[]:22", "alice@[ ]"})
        EXPECT_EQ(quorlin::test::messageOf<common::IllegalArgumentException>([&] { SshHostKeyResolver::parseTarget(target); }),
                  "Hostname cannot be empty")
            << target;
    EXPECT_EQ(quorlin::test::messageOf<common::IllegalArgumentException>(
                  [] { SshHostKeyResolver::resolveHostKeyFingerprint(" ", 22); }),
              "Hostname cannot be empty");
    EXPECT_EQ((SshHostKeyResolver::ConnectionInfo{"alice", "SHA256:x"}).toString(),
              "ConnectionInfo[principal=alice, serverFingerprint=SHA256:x]");
}

TEST(EphemeralKeys, TypeAndSizeRules) {
    using Bits = std::optional<std::int32_t>;
    struct Case {
        std::optional<std::string> type;
        Bits bits;
        std::string expected;  // the type, or the error
    } cases[] = {
        {std::nullopt, std::nullopt, "ED25519"}, {std::string(" "), std::nullopt, "ED25519"},
        {std::nullopt, 4096, "RSA"},             {std::string(""), 3072, "RSA"},
        {std::string("rsa"), std::nullopt, "RSA"}, {std::string(" Rsa "), std::nullopt, "RSA"},
        {std::string("ed25519"), std::nullopt, "ED25519"},
        {std::string("dsa"), std::nullopt, "Key type must be ED25519 or RSA"},
        {std::string("ecdsa"), 256, "Key type must be ED25519 or RSA"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = EphemeralKeys::normalizeType(c.type, c.bits);
        } catch (const common::IllegalArgumentException& e) {
            got = e.getMessage().value_or("");
        }
        EXPECT_EQ(got, c.expected) << c.type.value_or("<none>");
    }
    for (Bits bits : {Bits(2047), Bits(0), Bits(-1)})
        EXPECT_EQ(quorlin::test::messageOf<common::IllegalArgumentException>([&] { EphemeralKeys::generateKeyPair("RSA", bits); }),
                  "RSA bit count must be >= 2048");
    EXPECT_EQ(quorlin::test::messageOf<common::IllegalArgumentException>([] { EphemeralKeys::generateKeyPair("ED25519", 256); }),
              "Bit count is not supported for ED25519 keys");

    auto ed = EphemeralKeys::generateKeyPair("ED25519", std::nullopt);
    std::string line = EphemeralKeys::publicKeyLine(ed);
    EXPECT_EQ(line.rfind("ssh-ed25519 ", 0), 0u);
    EXPECT_EQ(line.find_first_of(" \n", 12), std::string::npos);  // no comment, no line end
    auto rsa = EphemeralKeys::generateKeyPair("RSA", 2048);
    EXPECT_EQ(rsa.getPublicKey()->getBitLength(), 2048);
    EXPECT_EQ(EphemeralKeys::publicKeyLine(rsa).rfind("ssh-rsa ", 0), 0u);
}

TEST(SignCommand, RecognisesPrivateKeysInEveryFormat) {
    TempDir dir;
    quorlin::test::runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("k")});
    quorlin::test::runChecked({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", dir.file("pem")});
    const std::string publicLine = quorlin::test::readTextFile(dir.file("k.pub"));
    struct Case {
        std::string text;
        bool isPrivate;
    } cases[] = {
        {quorlin::test::readTextFile(dir.file("k")), true},
        {quorlin::test::readTextFile(dir.file("pem")), true},
        {"-----BEGIN PRIVATE KEY-----\nMC4CAQ==\n-----END PRIVATE KEY-----\n", true},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMC4=\n-----END ENCRYPTED PRIVATE KEY-----", true},
        {"PuTTY-User-Key-File-3: ssh-ed25519\r\nEncryption: none\r\n", true},
        {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nAAAA\n---- END SSH2 ENCRYPTED PRIVATE KEY ----", true},
        {publicLine + "  -----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", true},  // pasted behind a key
        {"\xEF\xBB\xBF" + quorlin::test::readTextFile(dir.file("pem")), true},    // saved with a byte-order mark
        {"\xEF\xBB\xBF" + publicLine, false},
        {publicLine, false},
        {"---- BEGIN SSH2 PUBLIC KEY ----\nAAAA\n---- END SSH2 PUBLIC KEY ----\n", false},
        {"-----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SignCommand::holdsPrivateKey(c.text), c.isPrivate) << c.text;
}

TEST(AgentCommand, LifetimeIsTheRemainingValidityOrNoneBeyondWhatTheAgentHolds) {
    TempDir dir;
    quorlin::test::runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("ca")});
    quorlin::test::runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("user")});
    auto certify = [&](const std::string& validity) {
        quorlin::test::runChecked(
            {"ssh-keygen", "-q", "-s", dir.file("ca"), "-I", "id", "-n", "alice", "-V", validity, dir.file("user.pub")});
        std::string line = quorlin::test::readTextFile(dir.file("user-cert.pub"));
        return std::dynamic_pointer_cast<common::OpenSshCertificate>(common::SshKeyUtils::getPublicKey(line));
    };
    auto bounded = certify("20300101000000:20300101000500");  // five minutes, far ahead
    ASSERT_NE(bounded, nullptr);
    const std::int64_t end = bounded->getValidBeforeMillis() / 1000;
    EXPECT_EQ(AgentCommand::remainingSeconds(*bounded, end - 300), 300);
    EXPECT_EQ(AgentCommand::remainingSeconds(*bounded, end), 0);
    EXPECT_EQ(AgentCommand::agentLifetime(300), std::optional<std::uint32_t>(300));
    EXPECT_EQ(AgentCommand::agentLifetime(4294967295LL), std::optional<std::uint32_t>(4294967295U));
    // Longer than 2^32-1 seconds, or without end: no lifetime rather than one cut short.
    EXPECT_EQ(AgentCommand::agentLifetime(4294967296LL), std::nullopt);
    auto forever = certify("always:forever");
    EXPECT_EQ(AgentCommand::agentLifetime(AgentCommand::remainingSeconds(*forever, lib::Clock::nowSeconds())),
              std::nullopt);
    EXPECT_EQ(AgentCommand::remainingSeconds(*forever, std::numeric_limits<std::int64_t>::min()),
              std::numeric_limits<std::int64_t>::max());
}

// What the commands accept from the server: every other answer is refused with its reason.
TEST(CertificateCheck, OnlyAUserCertificateOfTheSentKeyValidNow) {
    TempDir dir;
    auto keygen = [&](const std::string& name) {
        quorlin::test::runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file(name)});
        return quorlin::test::readTextFile(dir.file(name + ".pub"));
    };
    keygen("ca");
    const std::string sent = common::text::trim(keygen("user"));
    const std::string other = common::text::trim(keygen("other"));
    auto certify = [&](const std::string& key, const std::string& validity, bool host = false) {
        std::vector<std::string> argv{"ssh-keygen", "-q", "-s", dir.file("ca"), "-I", "id", "-n", "alice", "-V", validity};
        if (host) argv.push_back("-h");
        argv.push_back(dir.file(key + ".pub"));
        quorlin::test::runChecked(argv);
        return common::text::trim(quorlin::test::readTextFile(dir.file(key + "-cert.pub")));
    };
    const std::string good = certify("user", "-5m:+1h");
    const std::string notYet = "Error: received certificate is not valid yet (valid from ";
    struct Case {
        std::string line, refusal;  // empty: accepted
    } cases[] = {
        {good, ""},
        {good.substr(0, good.rfind(' ')), ""},  // without the comment
        {certify("user", "+2m:+1h"), ""},       // a start within the clock skew
        {certify("user", "+10m:+1h"), notYet},
        {certify("user", "-1h:-1m"), "Error: received certificate is already expired"},
        {certify("user", "-5m:+1h", true), "Unexpected response: server returned a host certificate, not a user certificate"},
        {certify("other", "-5m:+1h"), "Unexpected response: the certificate is not for the public key that was sent"},
        {sent, "Unexpected response: server did not return an SSH certificate"},
        {good + "\n" + good, "Unexpected response: server did not return one certificate line"},
        {good + "\x1b[2J", "Unexpected response: server did not return one certificate line"},
        {good + "\r", "Unexpected response: server did not return one certificate line"},
        {"", "Unexpected response: server did not return one certificate line"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            auto certificate = CertificateCheck::accept(c.line, sent);
            EXPECT_NE(certificate, nullptr);
        } catch (const CertificateRefusedException& e) {
            got = e.getMessage().value_or("");
        }
        EXPECT_EQ(got.substr(0, c.refusal == notYet ? notYet.size() : std::string::npos), c.refusal) << c.line;
    }
    // The key sent in another public key format (sign passes the file on as it is).
    const std::string ssh2 = quorlin::test::runChecked({"ssh-keygen", "-e", "-f", dir.file("user.pub")});
    EXPECT_NO_THROW(CertificateCheck::accept(good, common::text::trim(ssh2)));
    // A sent key that is no key matches no certificate; junk is not taken for one.
    EXPECT_EQ(quorlin::test::typeAndMessageOf([&] { CertificateCheck::accept(good, "junk"); }),
              "CertificateRefusedException: Unexpected response: the certificate is not for the public key that was sent");
    EXPECT_NE(quorlin::test::typeAndMessageOf([&] { CertificateCheck::accept("hello", sent); }), "<no error>");
    // The skew is counted from the given time.
    const auto certificate = CertificateCheck::accept(good, sent);
    const std::int64_t start = certificate->getValidAfterRaw().longValue();
    EXPECT_NO_THROW(CertificateCheck::accept(good, sent, start - CertificateCheck::CLOCK_SKEW_SECONDS));
    EXPECT_THROW(CertificateCheck::accept(good, sent, start - CertificateCheck::CLOCK_SKEW_SECONDS - 1),
                 CertificateRefusedException);
}

class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        pair_ = EphemeralKeys::generateKeyPair("ED25519", std::nullopt);
        line_ = EphemeralKeys::publicKeyLine(pair_);
    }
    std::string write(const std::string& type = "ED25519") {
        return EphemeralKeyFiles::writeEphemeralKeyFiles(pair_, line_, "ssh-ed25519-cert-v01@openssh.com AAAA", type);
    }
    // A stand-in puttygen: records its arguments, then runs the script body.
    void fakePuttygen(const std::string& body) {
        quorlin::test::writeTextFile(bin_.file("puttygen"), "#!/bin/sh\necho \"$@\" > " + bin_.file("args") + "\n" + body, 0700);
    }

    TempDir tmp_;
    TempDir bin_;
    ScopedEnvironment tmpdir_{"TMPDIR", tmp_.path() + "/"};
    ScopedEnvironment path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
    common::SshKeyPair pair_;
    std::string line_;
};

TEST_F(KeyFiles, NewPrivateFilesUnderAFreshNameInTheTemporaryFolder) {
    const std::string p = write();
    EXPECT_EQ(files::parentOf(p), tmp_.path());
    const std::string name = files::fileNameOf(p);
    ASSERT_EQ(name.rfind("tarvel-ephemeral-ed25519-", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", 25), std::string::npos) << name;
    EXPECT_GT(name.size(), 25u);
    for (const std::string& f : {p, p + ".pub", p + "-cert.pub"}) EXPECT_EQ(files::modeOf(f), 0600u) << f;
    EXPECT_EQ(quorlin::test::readTextFile(p + ".pub"), line_ + "\n");
    EXPECT_EQ(quorlin::test::readTextFile(p + "-cert.pub"), "ssh-ed25519-cert-v01@openssh.com AAAA\n");
    const auto key = common::SshPrivateKeyFileFactory::parse(files::readAll(p))->toKeyPair(std::nullopt);
    EXPECT_TRUE(key.equals(pair_));
    const std::string rsa = write("RSA");
    EXPECT_EQ(files::fileNameOf(rsa).rfind("tarvel-ephemeral-rsa-", 0), 0u);
    EXPECT_NE(write(), p);
}

TEST_F(KeyFiles, AnExistingFileOrLinkAtADerivedNameIsAnErrorAndStaysAsItWas) {
    const std::string victim = tmp_.file("victim");
    quorlin::test::writeTextFile(victim, "keep me", 0644);
    for (const std::string suffix : {"", ".pub", "-cert.pub"}) {
        const std::string p = tmp_.file("tarvel-ephemeral-ed25519-" + std::to_string(suffix.size()));
        ASSERT_EQ(::symlink(victim.c_str(), (p + suffix).c_str()), 0);
        const auto error = quorlin::test::typeAndMessageOf(
            [&] { EphemeralKeyFiles::writeKeyFiles(p, pair_, line_, "ssh-ed25519-cert-v01@openssh.com AAAA"); });
        EXPECT_EQ(error, "IOException: Cannot create " + p + suffix + ": File exists") << suffix;
        EXPECT_EQ(quorlin::test::readTextFile(victim), "keep me");
        EXPECT_EQ(files::modeOf(victim), 0644u);
    }
}

TEST_F(KeyFiles, PuttygenRunsWithTheKeyAndItsOutputEndsOwnerOnly) {
    const std::string p = write();
    // Writes a file readable by all, the way a careless program might.
    fakePuttygen("cp \"$1\" \"$5\" && chmod 644 \"$5\"\n");
    EphemeralKeyFiles::writePuttyPpk(p, p + ".ppk");
    EXPECT_EQ(files::modeOf(p + ".ppk"), 0600u);
    EXPECT_EQ(quorlin::test::readTextFile(p + ".ppk"), quorlin::test::readTextFile(p));
    const std::string args = quorlin::test::readTextFile(bin_.file("args"));
    EXPECT_EQ(args.rfind(p + " -O private -o " + tmp_.path() + "/.tarvel-ppk-", 0), 0u) << args;
    // The private folder it wrote into is gone.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
        entries += e.path().filename().string().rfind(".tarvel-ppk-", 0) == 0;
    EXPECT_EQ(entries, 0u);

    // A link planted at the PuTTY key's name is not written through.
    const std::string q = write();
    const std::string victim = tmp_.file("victim");
    quorlin::test::writeTextFile(victim, "keep me", 0644);
    ASSERT_EQ(::symlink(victim.c_str(), (q + ".ppk").c_str()), 0);
    EXPECT_EQ(quorlin::test::typeAndMessageOf([&] { EphemeralKeyFiles::writePuttyPpk(q, q + ".ppk"); }),
              "IOException: Cannot create " + q + ".ppk: File exists");
    EXPECT_EQ(quorlin::test::readTextFile(victim), "keep me");
}

TEST_F(KeyFiles, PuttygenFailuresName) {
    const std::string p = write();
    const std::string failed = "IllegalStateException: Failed to generate PuTTY PPK. Ensure puttygen is installed and on PATH. ";
    struct Case {
        std::string script, error;
    } cases[] = {
        {"echo '  puttygen: unable to load key ' >&2\nexit 1\n", failed + "puttygen output: puttygen: unable to load key"},
        {"exit 3\n", failed},
        {"exit 0\n", failed},  // ends well but writes nothing
    };
    for (const auto& c : cases) {
        fakePuttygen(c.script);
        EXPECT_EQ(quorlin::test::typeAndMessageOf([&] { EphemeralKeyFiles::writePuttyPpk(p, p + ".ppk"); }), c.error)
            << c.script;
        EXPECT_FALSE(files::exists(p + ".ppk"));
    }
    ::unlink(bin_.file("puttygen").c_str());
    ScopedEnvironment withoutPuttygen("PATH", bin_.path());
    EXPECT_EQ(quorlin::test::typeAndMessageOf([&] { EphemeralKeyFiles::writePuttyPpk(p, p + ".ppk"); })
                  .rfind("IOException: Cannot run program \"puttygen\": ", 0),
              0u);
}

// The certificate request against the server double, with the process's clock made virtual so
// that the init dialogue of a re-authentication does not wait for its polls.
class Request : public ::testing::Test {
protected:
    void SetUp() override {
        std::int64_t start = lib::Clock::nowMillis();
        auto offset = std::make_shared<std::int64_t>(0);
        lib::Clock::setForTesting([start, offset] { return start + *offset; }, [offset](std::int64_t ms) { *offset += ms; });
        InitCommand init;
        init.serverUrl = server_.baseUrl();
        init.pollIntervalSeconds = 1;
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(init.call(), 0);
        ::testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        lib::Clock::reset();
        EXPECT_TRUE(server_.problems().empty()) << ::testing::PrintToString(server_.problems());
    }
    // Marks the stored access token as expired, so that the next request refreshes it first.
    void expireAccessToken() {
        auto store = FilesystemDeviceStore::defaultStore();
        auto c = *store->loadCredentials(server_.baseUrl());
        store->saveCredentials(lib::DeviceCredentials(c.serverUrl(), c.accessToken(), c.refreshToken(), 1, c.keyId()));
    }
    struct Outcome {
        std::optional<std::string> certificate;
        std::string error;  // "Type: message" of what was raised
        std::string out, err;
    };
    Outcome obtain(CertificateRequest::OnFailure onFailure) {
        lib::TarvelClient client(FilesystemDeviceStore::defaultStore(), server_.baseUrl(), false);
        const auto key = EphemeralKeys::publicKeyLine(EphemeralKeys::generateKeyPair("ED25519", std::nullopt));
        Outcome o;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        o.error = quorlin::test::typeAndMessageOf([&] {
            o.certificate = CertificateRequest::send(client, server_.baseUrl(), false,
                                                       {"alice", "SHA256:abc", key, "ED25519", "Europe/Berlin"}, onFailure);
        });
        o.out = ::testing::internal::GetCapturedStdout();
        o.err = ::testing::internal::GetCapturedStderr();
        return o;
    }

    TempDir home_;
    ScopedEnvironment homeVariable_{"HOME", home_.path()};
    CertServerDouble server_;
};

TEST_F(Request, SendsTheArgumentsAndReturnsTheCertificateLine) {
    auto o = obtain(CertificateRequest::OnFailure::RAISE);
    ASSERT_TRUE(o.certificate) << o.error;
    EXPECT_EQ(o.certificate->rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u);
    EXPECT_NE(o.certificate->back(), '\n');
    auto body = nlohmann::json::parse(server_.requests(Endpoint::Sign).at(0).body);
    EXPECT_EQ(body["principal"], "alice");
    EXPECT_EQ(body["server_fingerprint"], "SHA256:abc");
    EXPECT_EQ(body["timezone"], "Europe/Berlin");
    EXPECT_EQ(body["certificate_type"], "ED25519");
    EXPECT_EQ(o.out + o.err, "");
}

TEST_F(Request, FailuresAreRaisedForIssueAndReportedForSignAndAgent) {
    const std::string body = "{\"error\":\"denied\x1b[2J\"}";
    const std::string shown = "Server returned 403 for sign: {\"error\":\"denied\\x1b[2J\"}";
    server_.enqueue(Endpoint::Sign, Reply::json(403, body));
    auto raised = obtain(CertificateRequest::OnFailure::RAISE);
    EXPECT_EQ(raised.error, "IllegalStateException: Certificate request failed: " + shown);
    EXPECT_EQ(raised.err, "");
    server_.enqueue(Endpoint::Sign, Reply::json(403, body));
    auto reported = obtain(CertificateRequest::OnFailure::REPORT);
    EXPECT_EQ(reported.error, "<no error>");
    EXPECT_FALSE(reported.certificate);
    EXPECT_EQ(reported.err, "Certificate request failed: " + shown + "\n");
    // Status 400 with only one of the two markers is no expired refresh token.
    server_.enqueue(Endpoint::Sign, Reply::json(400, R"({"error":"invalid_grant"})"));
    reported = obtain(CertificateRequest::OnFailure::REPORT);
    EXPECT_EQ(reported.err, "Certificate request failed: Server returned 400 for sign: {\"error\":\"invalid_grant\"}\n");
    EXPECT_EQ(server_.count(Endpoint::DeviceAuthorization), 1u);
}

TEST_F(Request, AnExpiredRefreshTokenRunsInitOnceAndRetries) {
    expireAccessToken();
    server_.setRefreshTokensExpired(true);
    auto o = obtain(CertificateRequest::OnFailure::REPORT);
    ASSERT_TRUE(o.certificate) << o.err;
    // The init dialogue goes to standard error: standard output is the command's result alone.
    EXPECT_EQ(o.err.rfind("Device authorization has expired. Refresh your login with " + server_.baseUrl() + "\n\n", 0), 0u);
    EXPECT_NE(o.err.find("  Visit: " + server_.baseUrl()), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Authorized!\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(server_.count(Endpoint::DeviceAuthorization), 2u);
    EXPECT_EQ(server_.count(Endpoint::Sign), 1u);
}

TEST_F(Request, ADeclinedReauthenticationEndsWithoutASecondRequest) {
    expireAccessToken();
    server_.enqueue(Endpoint::Token, Reply::json(400, R"({"error":"invalid_grant","error_description":"Refresh token has expired"})"));
    server_.enqueue(Endpoint::Token, Reply::json(400, R"({"error":"access_denied"})"));
    auto o = obtain(CertificateRequest::OnFailure::RAISE);
    EXPECT_EQ(o.error, "<no error>");
    EXPECT_FALSE(o.certificate);
    EXPECT_EQ(o.err.rfind("Device authorization has expired. Refresh your login with " + server_.baseUrl() + "\n", 0), 0u);
    EXPECT_TRUE(o.err.ends_with("\n\nAuthorization was denied.\n")) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(server_.count(Endpoint::Sign), 0u);
}

TEST_F(Request, ARetryThatFailsAgainIsReportedWithoutASecondReauthentication) {
    expireAccessToken();
    server_.setRefreshTokensExpired(true);
    server_.setAccessTokenLifetime(30);  // the new token is due for a refresh at once
    const std::string refused =
        "Server returned 400 for refresh_token: {\"error\":\"invalid_grant\",\"error_description\":\"Refresh token has expired\"}";
    auto reported = obtain(CertificateRequest::OnFailure::REPORT);
    EXPECT_NE(reported.err.find("Certificate request failed after re-authentication: " + refused + "\n"), std::string::npos)
        << reported.err;
    EXPECT_EQ(server_.count(Endpoint::DeviceAuthorization), 2u);
    auto raised = obtain(CertificateRequest::OnFailure::RAISE);
    EXPECT_EQ(raised.error, "IllegalStateException: Certificate request failed after re-authentication: " + refused);
    EXPECT_EQ(server_.count(Endpoint::DeviceAuthorization), 3u);
    EXPECT_EQ(server_.count(Endpoint::Sign), 0u);
}

// What a failed request shows: the server's body once and short, an HTML page and a redirect named
// as such, and a refused refresh token with the way out.
TEST_F(Request, ServerAnswersAreShownShortAndNamed) {
    const std::string head = "Certificate request failed: Server returned ";
    struct Case {
        Reply reply;
        std::string err;
    } cases[] = {
        {Reply::json(500, std::string(300, 'x')), head + "500 for sign: " + std::string(200, 'x') + "... (300 bytes)\n"},
        {Reply::raw(502, "\n<!DOCTYPE html><html><head><title>Bad\x1b[2J gateway</title></head><body>" + std::string(5000, 'y') +
                             "</body></html>", "text/html"),
         head + "502 for sign: an HTML page titled \"Bad\\x1b[2J gateway\"\n"},
        {Reply::raw(503, "<html>down</html>", "text/html"), head + "503 for sign: an HTML page\n"},
        {Reply::raw(302, "", "text/plain"),
         head + "302 for sign: a redirect, which is not followed; check the server address " + server_.baseUrl() + "\n"},
        {Reply::json(403, "{\"error\":\"denied\"}"), head + "403 for sign: {\"error\":\"denied\"}\n"},
    };
    for (const auto& c : cases) {
        server_.enqueue(Endpoint::Sign, c.reply);
        auto o = obtain(CertificateRequest::OnFailure::REPORT);
        EXPECT_FALSE(o.certificate);
        EXPECT_EQ(o.err, c.err);
    }
    // A multi-byte character is not cut in two.
    EXPECT_EQ(CertificateRequest::shortBody(std::string(199, 'a') + "\u00e9" + "b"),
              std::string(199, 'a') + "... (202 bytes)");
    // issue: raised, the body once (the cause line that repeats it is not printed).
    server_.enqueue(Endpoint::Sign, Reply::json(500, std::string(300, 'x')));
    auto raised = obtain(CertificateRequest::OnFailure::RAISE);
    EXPECT_EQ(raised.error, "IllegalStateException: " + head + "500 for sign: " + std::string(200, 'x') + "... (300 bytes)");

    // A refresh token the server does not know: run init again.
    expireAccessToken();
    server_.enqueue(Endpoint::Token, Reply::json(400, R"({"error":"invalid_grant","error_description":"Unknown refresh token"})"));
    auto o = obtain(CertificateRequest::OnFailure::REPORT);
    EXPECT_NE(o.err.find("(the server no longer knows this device: run 'tarvel init " + server_.baseUrl() + "')\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(server_.count(Endpoint::DeviceAuthorization), 1u);
}

TEST(CertificateRequest, TimeZoneOptionOrTheSystemsZone) {
    ScopedEnvironment tz("TZ", std::string("America/Denver"));
    EXPECT_EQ(CertificateRequest::timezoneOrDefault(std::string("Asia/Tokyo")), "Asia/Tokyo");
    EXPECT_EQ(CertificateRequest::timezoneOrDefault(std::string("  ")), "America/Denver");
    EXPECT_EQ(CertificateRequest::timezoneOrDefault(std::nullopt), "America/Denver");
}

}  // namespace
}  // namespace tarvel
