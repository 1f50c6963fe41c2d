// GCC 12 reports a false -Wrestrict on std::string concatenation with literals (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "cli/CliReauthSupport.h"
#include "cli/DevicesCommand.h"
#include "cli/FilesystemDeviceStore.h"
#include "cli/TarvelCli.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/SystemProperties.h"
#include "lib/Clock.h"
#include "lib/TarvelHttpClient.h"
#include "support/CertServerDouble.h"
#include "support/ScopedProperties.h"
#include "support/TempDir.h"

namespace tarvel {
namespace {
namespace common = quorlin::common;
using quorlin::lib::TarvelHttpClient;

// Messages run from the outermost exception to the innermost: {"A", "B"} gives A caused by B. A
// nullopt makes an exception without a message, and an empty list gives a null pointer.
std::exception_ptr chain(std::vector<std::optional<std::string>> messages) {
    std::exception_ptr e;
    // Walking backwards builds the innermost exception first, because each one takes its cause
    // when it is constructed. The last message gets the still null pointer as its cause.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        e = std::make_exception_ptr(common::IOException(*it, e));
    return e;
}

// Goes through googletest's internal capture of standard error, which allows one capture at a
// time. A caller must therefore not have its own capture open.
std::string report(const std::exception_ptr& e) {
    ::testing::internal::CaptureStderr();
    TarvelCli::printError(e);
    return ::testing::internal::GetCapturedStderr();
}

TEST(ErrorReport, CauseLinesSkipRepeatsAndAbsentMessages) {
    const std::string hint = TarvelCli::dim("  (Full details appended to ~/.tarvel/errors.log)") + "\n";
    auto arrow = [](const std::string& m) { return TarvelCli::red("  \u2192 ") + TarvelCli::dim(m) + "\n"; };
    EXPECT_EQ(TarvelCli::red("x"), "\x1b[31;1mx\x1b[0m");
    EXPECT_EQ(TarvelCli::dim("x"), "\x1b[2mx\x1b[0m");
    // The second "A" equals the message just shown, so the chain prints as A, then B.
    EXPECT_EQ(report(chain({"A", "A", "B"})), TarvelCli::red("Error: ") + "A\n" + arrow("B") + hint);
    // Only the message shown last counts for the comparison: after B, the innermost "A" is printed
    // again.
    EXPECT_EQ(report(chain({"A", "B", "A"})), TarvelCli::red("Error: ") + "A\n" + arrow("B") + arrow("A") + hint);
    // A link without a message prints nothing and does not reset the comparison, so the "A" below
    // it still counts as a repeat.
    EXPECT_EQ(report(chain({"A", std::nullopt, "A"})), TarvelCli::red("Error: ") + "A\n" + hint);
    // An empty message is not an absent one: as a cause it gets its own arrow line.
    EXPECT_EQ(report(chain({"A", ""})), TarvelCli::red("Error: ") + "A\n" + arrow("") + hint);
    // A blank message at the top would leave nothing to read, so the exception's type name stands
    // in for it.
    EXPECT_EQ(report(chain({"   "})), TarvelCli::red("Error: ") + "IOException\n" + hint);
    EXPECT_EQ(TarvelCli::rootMessage(std::make_exception_ptr(common::IllegalStateException())), "IllegalStateException");
}

TEST(ErrorReport, AWrapperThatQuotesItsCauseShortShowsItOnceAndLongCausesAreCut) {
    const std::string hint = TarvelCli::dim("  (Full details appended to ~/.tarvel/errors.log)") + "\n";
    const std::string body(5000, 'x');
    // The cause is left out although its text differs from the wrapper's: the wrapper already
    // quotes its beginning, cut off with "...".
    EXPECT_EQ(report(chain({"Certificate request failed: Server returned 500 for sign: xxx... (5000 bytes)",
                            "Server returned 500 for sign: " + body})),
              TarvelCli::red("Error: ") + "Certificate request failed: Server returned 500 for sign: xxx... (5000 bytes)\n" + hint);
    const std::string shown = report(chain({"A", "B: " + body}));
    // The cut falls after 300 characters of the message, here "B: " and 297 of the x's, and then
    // "..." is added.
    EXPECT_NE(shown.find(TarvelCli::dim("B: " + std::string(297, 'x') + "...")), std::string::npos) << shown;
    // A short head is no quotation: "B: y" is shown under a message that happens to hold "B: ".
    EXPECT_NE(report(chain({"see B: x", "B: y"})).find("B: y"), std::string::npos);
    // Without a record in the log, no hint to it.
    ::testing::internal::CaptureStderr();
    TarvelCli::printError(chain({"A"}), false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), TarvelCli::red("Error: ") + "A\n");
}

// Options with values as the usage shows them ("-o=<outputFile>"), and empty values after "=".
TEST(CommandLine, AttachedAndEmptyValues) {
    using Values = std::vector<std::pair<std::string, std::string>>;
    // One command line and what parsing it must give. Options that a row does not list are not
    // checked, so a row need not name everything the parser returns.
    struct Case {
        std::vector<std::string> args;
        Values values;  // the options' values; none for a refused command line
        // A refused line must end with exit code 2, an accepted one with 0.
        bool refused = false;
    } cases[] = {
        {{"sign", "-o=cert.pub", "-k=id.pub", "a@b"}, {{"output", "cert.pub"}, {"public-key", "id.pub"}}},
        {{"sign", "-o", "cert.pub", "-k", "id.pub", "a@b"}, {{"output", "cert.pub"}, {"public-key", "id.pub"}}},
        {{"sign", "--output=cert.pub", "--public-key=id.pub", "a@b"}, {{"output", "cert.pub"}, {"public-key", "id.pub"}}},
        {{"sign", "-kid.pub", "-o==x", "a@b"}, {{"output", "=x"}, {"public-key", "id.pub"}}},
        {{"sign", "-k=a=b", "-o=-x", "a@b"}, {{"output", "-x"}, {"public-key", "a=b"}}},
        {{"sign", "-k=", "--output=", "a@b"}, {{"output", ""}, {"public-key", ""}}},
        {{"sign", "-k", "k", "--timezone=", "--type", "rsa", "a@b"}, {{"public-key", "k"}, {"timezone", ""}, {"type", "rsa"}}},
        {{"sign", "-k", "-o=x", "a@b"}, {{"output", "<absent>"}, {"public-key", "-o=x"}}},  // the value of -k as it is
        {{"sign", "-k", "k", "a@b", "--", "-o=x"}, {}, true},  // after "--" only positionals
        {{"issue", "--timezone=", "--putty-ppk", "a@b"}, {{"timezone", ""}}},
        {{"issue", "-s=", "-t=rsa", "-b=4096", "a@b"}, {{"bits", "4096"}, {"server", ""}, {"type", "rsa"}}},
        {{"agent", "--server=https://x", "--bits=2048", "a@b"}, {{"bits", "2048"}, {"server", "https://x"}}},
        {{"init", "--client-id=", "--scope=s", "x"}, {{"client-id", ""}, {"scope", "s"}}},
        {{"issue", "-I=x", "a@b"}, {}, true},
        {{"issue", "-b=", "a@b"}, {}, true},
    };
    for (const auto& c : cases) {
        const auto outcome = TarvelCli::parse(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.exitCode, c.refused ? 2 : 0) << label << outcome.error;
        for (const auto& [name, value] : c.values) {
            // This marker lets a row demand that an option was not set. In the "-k", "-o=x" row,
            // -k swallows the next argument, so "output" must stay "<absent>", which differs from
            // an option given with an empty value.
            std::string got = "<absent>";
            // The loop does not stop at the first match, so if a name occurred twice the last
            // value would be compared.
            for (const auto& [n, v] : outcome.values)
                if (n == name) got = v;
            EXPECT_EQ(got, value) << label << " " << name;
        }
    }
    // --putty-ppk is a flag again after an empty --timezone=, not the time zone.
    const auto issue = TarvelCli::parse({"issue", "--timezone=", "--putty-ppk", "a@b"});
    bool flagged = false;
    for (const auto& [n, v] : issue.values) flagged = flagged || n == "putty-ppk";
    EXPECT_TRUE(flagged);
}

TEST(ErrorReport, ControlCharactersOfMessagesAreShownEscaped) {
    // A server's key type quoted in the library's message, with a terminal escape and a NUL byte.
    static const char text[] = "\x1b]0;owned\x07ssh-rsa\0x is not supported";
    // The length is passed explicitly because the text holds a NUL byte, at which construction
    // from a plain pointer would stop. The 1 taken off is the literal's own terminator.
    const std::string hostile(text, sizeof text - 1);
    const std::string shown = "\\x1b]0;owned\\x07ssh-rsa\\x00x is not supported";
    // Line breaks inside a message are escaped as well, so the only real newlines in the output
    // are those printError writes to end its lines.
    EXPECT_EQ(report(chain({"Key exchange failed\r\n", hostile})),
              TarvelCli::red("Error: ") + "Key exchange failed\\r\\n\n" + TarvelCli::red("  \u2192 ") +
                  TarvelCli::dim(shown) + "\n" + TarvelCli::dim("  (Full details appended to ~/.tarvel/errors.log)") + "\n");
}

TEST(ErrorReport, TheLogWritesPeerTextWithItsControlsEscaped) {
    // As a key name from a hostile peer reaches an error: several levels deep, and suppressed.
    common::IOException error(std::string("Cannot parse\x1b]0;t\x07"),
                              chain({"evil\x1b[2J is not supported", "already \\x1b escaped"}));
    // The suppressed exception has to be added before make_exception_ptr below, which copies the
    // error as it is at that moment.
    error.addSuppressed(std::make_exception_ptr(common::IOException(std::string("closing\rforged"))));
    quorlin::test::TempDir home;
    // The log's path is found through HOME, so pointing it at the temporary folder keeps the test
    // out of the user's own log.
    quorlin::test::ScopedEnvironment homeVariable("HOME", home.path());
    TarvelCli::logError(std::make_exception_ptr(error));
    const std::string log = common::files::readText(home.file(".tarvel/errors.log"));
    // The first line of the log is cut off and the rest compared exactly: suppressed exceptions
    // come indented before the causes, and a blank line ends the entry. Text that already reads
    // \x1b keeps its single backslash, so escaping does not double backslashes.
    EXPECT_EQ(log.substr(log.find('\n') + 1),
              "IOException: Cannot parse\\x1b]0;t\\x07\n"
              "\tSuppressed: IOException: closing\\rforged\n"
              "Caused by: IOException: evil\\x1b[2J is not supported\n"
              "Caused by: IOException: already \\x1b escaped\n\n");
}

TEST(ErrorReport, LogTimestampDropsZeroSecondsAndFraction) {
    // Years count from 1900 and months from 0, so 2 is March. The seconds stay zero from the
    // initialiser, and -1 leaves it to mktime to find out whether daylight saving time applies.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 7;
    tm.tm_isdst = -1;
    // mktime reads the fields as local time, so the expected stamps below are local times too.
    auto base = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    EXPECT_EQ(TarvelCli::logTimestamp(base), "[2026-03-05T09:07]");
    // Whole milliseconds take three digits.
    EXPECT_EQ(TarvelCli::logTimestamp(base + seconds(44) + milliseconds(512)), "[2026-03-05T09:07:44.512]");
    EXPECT_EQ(TarvelCli::logTimestamp(base + seconds(44)), "[2026-03-05T09:07:44]");
    // 1500 microseconds do not fit whole milliseconds, so six digits are written. The zero
    // seconds, dropped in the first case, must appear here to carry the fraction.
    EXPECT_EQ(TarvelCli::logTimestamp(base + microseconds(1500)), "[2026-03-05T09:07:00.001500]");
}

TEST(CliReauthSupport, RecognisesAnExpiredRefreshTokenAnywhereInTheChain) {
    auto api = [](int status, std::optional<std::string> body) {
        return std::make_exception_ptr(TarvelHttpClient::TarvelApiException("refresh_token", status, std::move(body)));
    };
    const std::string both = R"({"error":"invalid_grant","error_description":"Refresh token has expired"})";
    EXPECT_TRUE(CliReauthSupport::isRefreshTokenExpired(api(400, both)));
    // Neither letter case, nor the order of the two phrases, nor JSON syntax matters.
    EXPECT_TRUE(CliReauthSupport::isRefreshTokenExpired(api(400, "REFRESH TOKEN HAS EXPIRED / INVALID_GRANT")));
    // The same body under another status does not count: the status must be 400.
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(api(401, both)));
    // The error code alone is not enough; the description has to be there as well.
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(api(400, R"({"error":"invalid_grant"})")));
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(api(400, std::nullopt)));
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(nullptr));
    EXPECT_TRUE(CliReauthSupport::isRefreshTokenExpired(
        std::make_exception_ptr(common::IOException(std::string("wrapped"), api(400, both)))));
    try {
        throw TarvelHttpClient::TarvelApiException("sign", 500, "x");
    } catch (TarvelHttpClient::TarvelApiException& outer) {
        // The cause is attached to the exception in flight, which current_exception then refers
        // to. The outer one is a TarvelApiException itself, with status 500, and must not end the
        // search before its cause is looked at.
        outer.initCause(api(400, both));
        EXPECT_TRUE(CliReauthSupport::isRefreshTokenExpired(std::current_exception()));
    }
}

TEST(DevicesList, TokenStatusBoundaries) {
    std::int64_t now = 1'800'000'000;
    // The test clock returns milliseconds while expiry times are in seconds, hence the factor of
    // 1000. With time fixed, the boundaries below are exact.
    quorlin::lib::Clock::setForTesting([now] { return now * 1000; }, [](std::int64_t) {});
    auto status = [&](std::int64_t left, std::optional<std::string> access, std::optional<std::string> refresh) {
        return DevicesCommand::ListCommand::tokenStatus(
            quorlin::lib::DeviceCredentials("https://h", std::move(access), std::move(refresh), now + left, "k"));
    };
    // 3661 seconds are 1 hour, 1 minute and 1 second; the odd second is dropped rather than
    // rounded.
    EXPECT_EQ(status(3661, "a", std::nullopt), "valid, expires in 1h 1m");
    EXPECT_EQ(status(59, "a", std::nullopt), "valid, expires in 0h 0m");
    // A token with no time left is already expired; one second more would still be valid.
    EXPECT_EQ(status(0, "a", std::nullopt), "expired");
    EXPECT_EQ(status(-10, "a", "r"), "expired (refresh available)");
    // An empty refresh token counts as available: its presence decides, not its content.
    EXPECT_EQ(status(-10, "a", ""), "expired (refresh available)");
    // Without an access token, neither the time left nor the refresh token matters.
    EXPECT_EQ(status(5000, std::nullopt, "r"), "no token");
    // The smallest possible expiry time: subtracting the current time from it does not fit into 64
    // bits, yet the answer must still be "expired".
    EXPECT_EQ(DevicesCommand::ListCommand::tokenStatus(
                  quorlin::lib::DeviceCredentials("https://h", "a", std::nullopt, INT64_MIN, "k")),
              "expired");
    // The replaced clock would otherwise stay in force for later tests in this process. A failed
    // EXPECT does not leave the test, so this line is still reached after one.
    quorlin::lib::Clock::reset();
}

// Puts an environment variable back when the scope ends, also when a test leaves early, so that
// tests can change it freely in between.
class EnvGuard {
public:
    // Only the pointer to the name is kept, so the name must outlive the guard, as a string
    // literal does. The value is copied, since a later setenv may invalidate what getenv returned.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty means the variable was not set, and the destructor then removes it; a variable set to
    // "" is restored as "".
    std::optional<std::string> old_;
};

TEST(FilesystemDeviceStore, SecretChainAndKeyDerivation) {
    EnvGuard guard("TARVEL_STORE_SECRET");
    ::unsetenv("TARVEL_STORE_SECRET");
    // The property has to go as well as the variable, or the built-in default expected next would
    // not be reached.
    common::SystemProperties::clear("TARVEL_STORE_SECRET");
    EXPECT_EQ(FilesystemDeviceStore::resolveSecret(), "quillbox-quillbox");
    common::SystemProperties::set("TARVEL_STORE_SECRET", "from-property");
    EXPECT_EQ(FilesystemDeviceStore::resolveSecret(), "from-property");
    ::setenv("TARVEL_STORE_SECRET", "   ", 1);
    // A blank variable counts as unset, and the property is used.
    EXPECT_EQ(FilesystemDeviceStore::resolveSecret(), "from-property");
    common::SystemProperties::set("TARVEL_STORE_SECRET", " ");
    EXPECT_EQ(FilesystemDeviceStore::resolveSecret(), "quillbox-quillbox");
    ::setenv("TARVEL_STORE_SECRET", " env secret ", 1);
    // A variable that is not blank wins over the property and keeps its outer spaces: they are
    // ignored for the blank check but not removed from the secret.
    EXPECT_EQ(FilesystemDeviceStore::resolveSecret(), " env secret ");
    // The guard restores only the environment variable, so the property is cleared by hand. The
    // variable stays set, since the key derivation below uses it.
    common::SystemProperties::clear("TARVEL_STORE_SECRET");

    // The key of a server is SHA-256 over the secret, ":" and the address.
    quorlin::test::TempDir dir;
    FilesystemDeviceStore store(dir.file("home/.tarvel"));
    EXPECT_FALSE(store.getDefaultServer());
    EXPECT_TRUE(store.listServers().empty());
    EXPECT_FALSE(quorlin::common::files::exists(dir.file("home")));  // reading creates nothing
    quorlin::lib::AesGcmDeviceStoreEncryption enc(std::make_shared<FilesystemDeviceStore::SecretSupplier>(),
                                                  [](std::span<std::uint8_t> o) { std::fill(o.begin(), o.end(), 0); });
    // The secret enters with its outer spaces, just as resolveSecret returned it.
    std::string material = " env secret :https://h";
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(material.data(), material.size(), md, &len, EVP_sha256(), nullptr);
    auto key = enc.buildKey("https://h");
    EXPECT_EQ(std::vector<std::uint8_t>(key.span().begin(), key.span().end()), std::vector<std::uint8_t>(md, md + 32));
}

TEST(CliReauthSupport, RunInitForServerReportsFailuresAsFalse) {
    EnvGuard guard("HOME");
    quorlin::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    quorlin::test::CertServerDouble server;
    // Denied: the init dialogue prints its own message, no re-authentication line.
    server.enqueue(quorlin::test::Endpoint::Token, quorlin::test::Reply::json(400, R"({"error":"access_denied"})"));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool ok = CliReauthSupport::runInitForServer(server.baseUrl(), false);
    // Both captures must be fetched before the next run starts new ones, as googletest allows one
    // per stream.
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    // The dialogue goes to standard error, where the command's result is not.
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("  Visit: "), std::string::npos);
    // Checking the end of the output also shows that no "Re-authentication failed" line follows
    // the denial.
    EXPECT_TRUE(err.ends_with("\n\nAuthorization was denied.\n")) << err;
    // An HTTP error before any registration line.
    server.enqueue(quorlin::test::Endpoint::DeviceAuthorization, quorlin::test::Reply::json(503, "down"));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ok = CliReauthSupport::runInitForServer(server.baseUrl(), false);
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "");
    // The whole output is compared, so nothing of the dialogue may have been printed before this
    // failure.
    EXPECT_EQ(err, "Re-authentication failed: Server returned 503 for device_authorization: down\n");
    EXPECT_TRUE(server.problems().empty());
}

}  // namespace
}  // namespace tarvel
