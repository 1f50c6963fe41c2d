// The tarvel binary run as a process with a temporary HOME against the certificate-server double.
// GCC 12 reports a false -Wrestrict on std::string concatenation with literals (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/util/Files.h"
#include "support/CertServerDouble.h"
#include "support/TarvelProcess.h"
#include "support/TempDir.h"

namespace {
namespace files = quorlin::common::files;
using quorlin::test::CertServerDouble;
using quorlin::test::Endpoint;
using quorlin::test::ProcessResult;
using quorlin::test::Reply;
using nlohmann::json;

// The tests compare output byte for byte, so colour codes belong to the expected text: bold red
// for the error prefix and the cause arrow, dim for cause texts and the hint.
const std::string kRed = "\x1b[31;1m";
const std::string kDim = "\x1b[2m";
const std::string kReset = "\x1b[0m";
// Ends with its own newline because it closes a report. For parse errors the usage text follows
// directly after it, and the tests find that text by this string's length.
const std::string kHint = kDim + "  (Full details appended to ~/.tarvel/errors.log)" + kReset + "\n";

// Builds the line printed above and below the address to visit. The character takes three bytes in
// UTF-8, so the 42 columns make a string of 126 bytes.
std::string rule() {
    std::string r;
    for (int i = 0; i < 42; ++i) r += "\u2550";
    return r;
}

std::string keyOf(const std::string& url) {
    std::string s = url.substr(url.find("://") + 3);
    for (auto& c : s)
        if (c == ':') c = '_';
    return s;
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty home
// and a server double that has seen no requests. Within one test all runs share both, which lets a
// later run use what an earlier one registered.
class TarvelBinary : public ::testing::Test {
protected:
    // 7300 seconds is 2 hours and 100 seconds. Output that drops the fraction therefore says 2
    // hours as long as the run prints it within 100 seconds of getting the token.
    void SetUp() override { server_.setAccessTokenLifetime(7300); }
    // Whatever the double recorded as a problem fails the test, even if the tool's output matched.
    // This covers only the fixture's own server; a test that creates another one has to check it
    // itself.
    void TearDown() override {
        EXPECT_TRUE(server_.problems().empty()) << ::testing::PrintToString(server_.problems());
    }
    ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        return quorlin::test::runTarvel(home_.path(), args, env);
    }
    // Registers with the given server, or with the fixture's own when the pointer is null. The
    // address goes last, after the extra options, and the one-second poll interval keeps the
    // waiting short. The exit code is not checked here, since some callers expect failure.
    ProcessResult init(std::vector<std::string> extra = {}, CertServerDouble* server = nullptr) {
        std::vector<std::string> args{"init", "--poll-interval", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((server ? server : &server_)->baseUrl());
        return run(args);
    }
    // An empty argument names the store folder itself, without a trailing slash.
    std::string store(const std::string& rel = "") const { return home_.file(".tarvel") + (rel.empty() ? "" : "/" + rel); }
    // A log that does not exist reads as an empty string, so a test can compare with "" to say
    // that nothing was logged.
    std::string errorsLog() const { return files::exists(store("errors.log")) ? files::readText(store("errors.log")) : ""; }

    quorlin::test::TempDir home_;
    CertServerDouble server_;
};

TEST_F(TarvelBinary, InitRegistersAfterPendingPollsAndWritesTheStore) {
    // The first poll is answered as pending and the second with tokens, which is why two token
    // requests are counted below.
    server_.enqueuePending(1);
    auto r = init({"--default"});
    const std::string url = server_.baseUrl();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The whole output is compared, so an added, missing or reordered line fails here.
    EXPECT_EQ(r.out, "\n" + rule() + "\n  Visit: " + url + "/device?user_code=WXYZ-1234\n" + rule() +
                         "\n\nWaiting for authorization (expires in 600s) ...\n\nAuthorized!\nDefault server set to: " +
                         url + "\nCredentials saved for " + url + "\nAccess token valid for 2 hours.\n" +
                         "Refresh token saved (automatic renewal enabled).\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server_.count(Endpoint::Token), 2u);
    EXPECT_EQ(server_.requests(Endpoint::DeviceAuthorization).at(0).body, "client_id=tarvel-cli&scope=signing");

    // The store: folders 0700, files 0600, members in order, tokens sealed.
    EXPECT_EQ(files::modeOf(store()), 0700u);
    EXPECT_EQ(files::modeOf(store(keyOf(url))), 0700u);
    // The key id comes from the proof header of the last token request. It must name the key file
    // and match the stored keyId, which ties the files on disk to the key the server actually saw.
    const std::string kid = server_.requests(Endpoint::Token).back().dpop->header["jwk"]["kid"];
    const std::string keyFile = "dpop-key-" + kid + ".enc";
    // The defaults file lies at the root of the store because it serves all servers; the other two
    // lie in the folder of this one.
    for (const std::string& f : {std::string("defaults.json"), std::string("config.json"), keyFile}) {
        std::string p = f == "defaults.json" ? store(f) : store(keyOf(url) + "/" + f);
        EXPECT_EQ(files::modeOf(p), 0600u) << f;
    }
    EXPECT_EQ(json::parse(files::readText(store("defaults.json"))), json({{"defaultServer", url}}));
    // The ordered variant keeps members as they stand in the file. Plain json sorts them by name,
    // which would hide a change of order.
    auto config = nlohmann::ordered_json::parse(files::readText(store(keyOf(url) + "/config.json")));
    std::vector<std::string> order;
    for (auto it = config.begin(); it != config.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"serverUrl", "accessToken", "refreshToken", "accessTokenExpiresAt", "keyId"}));
    EXPECT_EQ(config["serverUrl"], url);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The same idiom is used for prefixes throughout these tests.
    EXPECT_EQ(config["accessToken"].get<std::string>().rfind("enc::v1:", 0), 0u);
    EXPECT_EQ(config["refreshToken"].get<std::string>().rfind("enc::v1:", 0), 0u);
    EXPECT_EQ(config["keyId"], server_.requests(Endpoint::Token).back().dpop->header["jwk"]["kid"]);
    EXPECT_EQ(files::readText(store(keyOf(url) + "/" + keyFile)).rfind("v1:", 0), 0u);
    // The prefix alone does not prove that a token is sealed, so the raw file is also searched for
    // each access token the server issued.
    for (const auto& t : server_.issuedAccessTokens()) {
        EXPECT_EQ(files::readText(store(keyOf(url) + "/config.json")).find(t), std::string::npos);
    }
}

TEST_F(TarvelBinary, InitWithoutDefaultFlagOrRefreshToken) {
    server_.setIssueRefreshToken(false);
    // The server now leaves out the ready-made address, yet the line shown must be the same, with
    // the user code in its query.
    server_.setVerificationUriComplete(false);
    // The space in the client id shows that the request body is form-encoded: it must arrive as a
    // plus sign.
    auto r = init({"--scope", "x", "--client-id", "my client"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string url = server_.baseUrl();
    EXPECT_NE(r.out.find("  Visit: " + url + "/device?user_code=WXYZ-1234\n"), std::string::npos);
    EXPECT_NE(r.out.find("Default server auto-configured: " + url + "\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Refresh token saved"), std::string::npos);
    EXPECT_EQ(server_.requests(Endpoint::DeviceAuthorization).at(0).body, "client_id=my+client&scope=x");
    // With a default already stored, a second registration sets none.
    // Without "expires_in" the token lives 86400 seconds from when it came; the hours printed
    // are what is left a moment later (the fraction dropped), so 23 once a second has passed.
    CertServerDouble other;
    other.setAccessTokenLifetime(std::nullopt);
    const auto nowSeconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The two clock readings enclose the run, so the token arrived between them, and its stored
    // expiry must lie between the readings plus 86400 seconds. An exact value would depend on the
    // speed of the machine.
    const auto before = nowSeconds();
    r = init({}, &other);
    const auto after = nowSeconds();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("Default server"), std::string::npos);
    const auto expiresAt =
        json::parse(files::readText(store(keyOf(other.baseUrl()) + "/config.json")))["accessTokenExpiresAt"].get<std::int64_t>();
    EXPECT_GE(expiresAt, before + 86400);
    EXPECT_LE(expiresAt, after + 86400);
    const bool fullDay = r.out.find("Access token valid for 24 hours.\n") != std::string::npos;
    const bool dayLessASecond = r.out.find("Access token valid for 23 hours.\n") != std::string::npos;
    // The expiry less 86400 is the second in which the token came, and 23 hours is accepted only
    // if the clock had passed it by the end. If the token came at 1000, it expires at 87400;
    // printed at 1001, 86399 seconds are left, which is 23 whole hours.
    EXPECT_TRUE(fullDay || (dayLessASecond && after > expiresAt - 86400)) << r.out;
    // The default must still be the first server, although the second registered successfully
    // after it.
    EXPECT_EQ(json::parse(files::readText(store("defaults.json")))["defaultServer"], url);
    EXPECT_TRUE(other.problems().empty());
}

TEST_F(TarvelBinary, InitOutcomesThatFail) {
    // Each reply is sent with status 400, so the outcome depends on the error member alone. A body
    // without one is reported as "unknown".
    struct Case {
        std::string tokenReply;
        std::string message;
    } cases[] = {
        {R"({"error":"access_denied"})", "Authorization was denied."},
        {R"({"error":"expired_token"})", "Authorization code expired. Run 'tarvel init' again."},
        {R"({})", "Unexpected registration error: unknown"},
        {R"({"error":"server_error"})", "Unexpected registration error: server_error"},
    };
    // All cases share one home, so the check that no credentials file exists also covers the cases
    // before.
    for (const auto& c : cases) {
        server_.enqueue(Endpoint::Token, Reply::json(400, c.tokenReply));
        auto r = init();
        EXPECT_EQ(r.exitCode, 1) << c.tokenReply;
        EXPECT_NE(r.out.find("Waiting for authorization"), std::string::npos);
        // These outcomes are plain messages, without the coloured prefix and without the hint.
        EXPECT_EQ(r.err, "\n" + c.message + "\n");
        EXPECT_FALSE(files::exists(store(keyOf(server_.baseUrl()) + "/config.json")));
    }
    EXPECT_EQ(errorsLog(), "");  // reported by the command itself, not logged
}

TEST_F(TarvelBinary, InitTimesOutWhilePending) {
    server_.setDeviceCodeLifetime(0);  // shown as 0, polled for 5 seconds
    // More pending replies than the run can use up, so the server never gets as far as issuing
    // tokens.
    server_.enqueuePending(10);
    // Calls the binary directly because the helper fixes the interval at one second. An interval
    // of 5 seconds fills the whole 5-second window, so exactly one poll is made.
    auto r = run({"init", "--poll-interval", "5", server_.baseUrl()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Waiting for authorization (expires in 0s) ...\n"), std::string::npos);
    EXPECT_EQ(r.err, "\nAuthorization still pending. Complete approval and poll again.\n");
    EXPECT_EQ(server_.count(Endpoint::Token), 1u);
}

TEST_F(TarvelBinary, ErrorReportColoursCausesAndLog) {
    // An address the normaliser refuses carries the parser's error as a cause line.
    auto r = run({"init", "https://h h"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(kRed + "Error: " + kReset + "Invalid server URL: https://h h\n" + kRed + "  \u2192 " + kReset +
                              kDim + "Illegal character in authority at index 8: https://h h" + kReset + "\n",
                          0),
              0u)
        << r.err;
    // The length is tested first because the subtraction is unsigned: for a shorter text it would
    // wrap round and substr would throw.
    EXPECT_TRUE(r.err.size() >= kHint.size() && r.err.substr(r.err.size() - kHint.size()) == kHint);
    EXPECT_EQ(r.out, "");
    // An HTTP error on the device authorization request, before any registration line.
    server_.enqueue(Endpoint::DeviceAuthorization, Reply::json(500, R"({"error":"boom"})"));
    r = init();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRed + "Error: " + kReset + "Server returned 500 for device_authorization: {\"error\":\"boom\"}\n" + kHint);
    std::string log = errorsLog();
    // No registration has succeeded in this home, so these modes belong to a folder and file that
    // came into being through error reporting alone.
    EXPECT_EQ(files::modeOf(store("errors.log")), 0600u);
    EXPECT_EQ(files::modeOf(store()), 0700u);
    // Two records, each a bracketed date-time line, the report and an empty line.
    auto second = log.find("\n\n[");
    // The position found is the end of the first record, where its empty line meets the bracket
    // that opens the second. Without it there are not two records.
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(log[0], '[');
    EXPECT_NE(log.find("]\nIllegalArgumentException: Invalid server URL: https://h h\nCaused by: UriSyntaxException: "),
              std::string::npos);
    EXPECT_NE(log.find("]\nTarvelApiException: Server returned 500 for device_authorization"), second);
    EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

// The report points to the error log only when the record could be written there.
TEST_F(TarvelBinary, TheLogHintOnlyWhenTheRecordWasWritten) {
    // A blank target is enough to get an error report, and no registration is needed for it.
    auto r = run({"issue", " "});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(kHint), std::string::npos) << r.err;
    quorlin::test::TempDir other;
    const std::string notAFolder = other.file("home");
    // HOME is made a regular file, so no folder can be created below it. Unlike taking away write
    // permission, this also holds when the tests run as root.
    files::writeAtomic(notAFolder, "x");
    r = quorlin::test::runTarvel(notAFolder, {"issue", " "});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(kRed + "Error: " + kReset, 0), 0u) << r.err;
    // Searches for the bare file name rather than the whole hint, so a hint in other words or
    // colours would fail too.
    EXPECT_EQ(r.err.find("errors.log"), std::string::npos) << r.err;
}

TEST_F(TarvelBinary, ServerTextReachesTerminalAndLogWithControlsEscaped) {
    // A hostile server plants an OSC-8 link and a forged line in the verification address and
    // in the poll error, and escape sequences in an error body.
    server_.enqueue(Endpoint::DeviceAuthorization,
                    Reply::json(200, R"({"device_code":"d","user_code":"u","verification_uri_complete":)"
                                     R"("https://h/device?user_code=u\u001b]8;;https://evil\u0007x\r\nAuthorized!"})"));
    // In a raw string the backslashes reach the JSON parser, so the control characters exist only
    // once the tool has decoded the reply.
    server_.enqueue(Endpoint::Token, Reply::json(400, R"({"error":"bad\u001b[2J\u009b0m\nAuthorized!"})"));
    auto r = init();
    EXPECT_EQ(r.exitCode, 1);
    // Control characters must come out as visible text: escape and bell as two-digit hex, carriage
    // return and line feed as \r and \n. The forged "Authorized!" thereby stays on the line of the
    // address instead of starting its own.
    EXPECT_NE(r.out.find("  Visit: https://h/device?user_code=u\\x1b]8;;https://evil\\x07x\\r\\nAuthorized!\n"),
              std::string::npos)
        << r.out;
    // U+009B, a control character above the ASCII range, is shown in the four-digit form, while
    // the escape character keeps the two-digit one.
    EXPECT_EQ(r.err, "\nUnexpected registration error: bad\\x1b[2J\\u009b0m\\nAuthorized!\n");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

    // This literal is not raw, so real control bytes are in the body, and no JSON decoding is
    // involved. It also covers DEL, which lies above the printable ASCII characters.
    server_.enqueue(Endpoint::DeviceAuthorization, Reply::raw(500, "<b>\x1b]0;pwned\x07</b>\r\nAuthorized!\x7f", "text/html"));
    r = init();
    EXPECT_EQ(r.exitCode, 1);
    const std::string shown = "Server returned 500 for device_authorization: <b>\\x1b]0;pwned\\x07</b>\\r\\nAuthorized!\\x7f";
    // Standard error contains the tool's own colour codes, so looking for a stray escape byte
    // would prove nothing; the exact text is compared instead. The log has no colours, so there
    // the search works.
    EXPECT_EQ(r.err, kRed + "Error: " + kReset + shown + "\n" + kHint);
    std::string log = errorsLog();
    EXPECT_NE(log.find("TarvelApiException: " + shown + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(TarvelBinary, ParseErrorsExitTwoWithTheFailingCommandsUsage) {
    // An empty message means that only the coloured prefix is required, leaving the wording open.
    // The usage text is a prefix too, just long enough to tell which command's help was printed.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    } cases[] = {
        {{}, "Missing required subcommand", "Usage: tarvel [-hV] [COMMAND]\n"},
        {{"init"}, "Missing required parameter: '<serverUrl>'", "Usage: tarvel init "},
        {{"init", "--poll-interval", "abc", "https://h"}, "", "Usage: tarvel init "},
        {{"init", "-s", "x", "https://h"}, "", "Usage: tarvel init "},
        {{"sign", "u@h"}, "Missing required option: '-k=<publicKeyFile>'", "Usage: tarvel sign "},
        {{"devices", "list", "--bogus"}, "", "Usage: tarvel devices list "},
        {{"devices", "revoke"}, "Missing required parameter: '<deviceId>'", "Usage: tarvel devices revoke "},
        {{"nosuch"}, "", "Usage: tarvel [-hV] [COMMAND]\n"},
        {{"issue", "a", "b"}, "", "Usage: tarvel issue "},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exitCode, 2) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err.rfind(kRed + "Error: " + kReset + c.message, 0), 0u) << label << r.err;
        // The order is message, hint, usage. The usage is therefore read from the end of the hint,
        // and without a hint there is no position to read from, hence the ASSERT.
        auto hint = r.err.find(kHint);
        ASSERT_NE(hint, std::string::npos) << label;
        EXPECT_EQ(r.err.substr(hint + kHint.size(), c.usage.size()), c.usage) << label;
    }
    // Every case adds to the same log. The record looked for is that of the first case, so it must
    // have survived the runs after it.
    EXPECT_NE(errorsLog().find("ParameterException: Missing required subcommand\n"), std::string::npos);
}

TEST_F(TarvelBinary, HelpVersionAndHiddenOptions) {
    auto r = run({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "0.0.1-SNAPSHOT\n");
    r = run({"-h"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Usage: tarvel [-hV] [COMMAND]\nTarvel CLI \u2014 manages DPoP-authenticated SSH certificate requests\n", 0), 0u);
    EXPECT_NE(r.out.find("Commands:\n  init "), std::string::npos);
    // The line break and indent before the name and the space after it make sure that a command's
    // own entry is matched, not a mention in some description.
    for (const char* c : {"init", "sign", "issue", "agent", "devices", "help"})
        EXPECT_NE(r.out.find(std::string("\n  ") + c + " "), std::string::npos) << c;
    r = run({"help", "init"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Usage: tarvel init ", 0), 0u);
    EXPECT_NE(r.out.find("--poll-interval"), std::string::npos);
    // The option works, as an earlier test passes it to init, but the help must not list it.
    EXPECT_EQ(r.out.find("--scope"), std::string::npos);
    r = run({"help", "devices"});
    EXPECT_NE(r.out.find("Commands:\n  list    List registered device info\n  revoke  Revoke a registered device by ID (web API)\n"),
              std::string::npos)
        << r.out;
    r = run({"help"});
    EXPECT_EQ(r.out, run({"--help"}).out);
    r = run({"help", "help"});
    EXPECT_NE(r.out.find("\n\nWhen no COMMAND is given, the usage help for the main command is displayed.\n"
                         "If a COMMAND is specified, the help for that command is shown.\n\n"),
              std::string::npos);
    // Every option of the certificate commands parses; the run then stops at the target's port.
    for (const char* c : {"issue", "agent"}) {
        // Port 0 is out of range, and that is found only after parsing. Exit code 1 with the port
        // message thus proves that all options were accepted, since a parse error would exit with
        // 2.
        r = run({c, "-I", "-s", "h", "-t", "RSA", "-b", "3072", "--timezone", "UTC", "u@h:0"});
        EXPECT_EQ(r.exitCode, 1) << c;
        EXPECT_NE(r.err.find("Port must be between 1 and 65535"), std::string::npos) << r.err;
    }
    r = run({"issue", "--putty-ppk", "-s", "h", "u@h:0"});
    EXPECT_EQ(r.exitCode, 1);
    // This test never creates k.pub; the complaint must be about the port.
    r = run({"sign", "-I", "-s", "h", "-k", "k.pub", "-o", "out", "--type", "RSA", "u@h:0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Port must be between 1 and 65535"), std::string::npos);
    // Without a subcommand, devices exits with 1 and a one-line reminder, whereas the bare program
    // treats the same omission as a parse error and exits with 2.
    r = run({"devices"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Use: tarvel devices list | revoke <id>\n");
}

TEST_F(TarvelBinary, DevicesListShowsStoredServersAndTokenStates) {
    auto r = run({"devices", "list", "-I"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "No servers registered \u2014 run 'tarvel init <server-url>' first\n");
    // Lifetimes at the end of their minute, so that a minute of delay keeps the shown minutes.
    server_.setAccessTokenLifetime(2 * 3600 + 60 + 59);
    ASSERT_EQ(init().exitCode, 0);
    CertServerDouble other;
    other.setAccessTokenLifetime(3600 + 60 + 59);
    ASSERT_EQ(init({}, &other).exitCode, 0);
    // Reads the file anew on each call, so the values are those stored at that moment.
    auto config = [&](const std::string& url) { return json::parse(files::readText(store(keyOf(url) + "/config.json"))); };
    r = run({"devices", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto block = [&](const std::string& url, bool isDefault, const std::string& token) {
        return "Server:      " + url + (isDefault ? " [default]" : "") + "\nKey ID:      " +
               config(url)["keyId"].get<std::string>() + "\nToken:       " + token + "\nManage:      " + url + "/devices\n";
    };
    std::string a = block(server_.baseUrl(), true, "valid, expires in 2h 1m");
    std::string b = block(other.baseUrl(), false, "valid, expires in 1h 1m");
    // The order of the servers is left open, so both are accepted. One empty line separates the
    // blocks and none follows the last.
    EXPECT_TRUE(r.out == a + "\n" + b || r.out == b + "\n" + a) << r.out;

    // Expired tokens, with and without a refresh token; a record without a token.
    auto path = store(keyOf(other.baseUrl()) + "/config.json");
    auto c = config(other.baseUrl());
    // One second after the epoch is long past, so the token counts as expired without any waiting.
    // The file is edited in place and its other members, the sealed tokens among them, stay as the
    // tool wrote them.
    c["accessTokenExpiresAt"] = 1;
    files::writeAtomic(path, c.dump());
    r = run({"devices", "list", "--server", other.baseUrl()});
    EXPECT_NE(r.out.find("Token:       expired (refresh available)\n"), std::string::npos) << r.out;
    // The edits build on each other: the token is still expired, and now there is neither a
    // refresh token nor a key id, which is shown as a dash.
    c["refreshToken"] = nullptr;
    c["keyId"] = nullptr;
    files::writeAtomic(path, c.dump());
    r = run({"devices", "list", "-s", other.baseUrl()});
    EXPECT_NE(r.out.find("Key ID:      \u2014\nToken:       expired\n"), std::string::npos) << r.out;
    // The past expiry is still in the record, so a missing token must take precedence over an
    // expired one.
    c["accessToken"] = nullptr;
    files::writeAtomic(path, c.dump());
    r = run({"devices", "list", "-s", other.baseUrl()});
    EXPECT_NE(r.out.find("Token:       no token\n"), std::string::npos) << r.out;

    // An unregistered server given with --server; the default marker compares the exact text.
    r = run({"devices", "list", "--server", "unregistered.example:9"});
    EXPECT_EQ(r.exitCode, 0);
    // An address given without a scheme is shown with https. An unknown server is an answer rather
    // than an error, so the exit code is 0.
    EXPECT_EQ(r.out, "Server:      https://unregistered.example:9\nStatus:      not initialized\n");
    // The trailing slash must be gone from the address shown, and the default marker must still
    // appear.
    r = run({"devices", "list", "--server", server_.baseUrl() + "/"});
    EXPECT_EQ(r.out.rfind("Server:      " + server_.baseUrl() + " [default]\n", 0), 0u);
    // Tokens sealed under another secret cannot be read.
    r = run({"devices", "list"}, {{"TARVEL_STORE_SECRET", "another-secret"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(kRed + "Error: " + kReset, 0), 0u);
    EXPECT_TRUE(other.problems().empty());
}

TEST_F(TarvelBinary, DevicesRevokeByStatus) {
    auto r = run({"devices", "revoke", "dev-1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No server specified and no default server configured. Run 'tarvel init <server>' first."),
              std::string::npos);
    ASSERT_EQ(init().exitCode, 0);
    // No server is named: the registration above became the default because none was stored
    // before.
    r = run({"devices", "revoke", "dev-1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Device dev-1 revoked.\n");
    EXPECT_EQ(server_.requests(Endpoint::Revoke).back().target, "/api/v1/devices/dev-1");
    server_.setRevokeStatus(404);
    // In the path the space must become %20, not the plus sign used in form bodies, while the
    // message repeats the id as it was typed.
    r = run({"devices", "revoke", "-s", server_.baseUrl(), "dev 2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Device not found: dev 2\n");
    EXPECT_EQ(server_.requests(Endpoint::Revoke).back().target, "/api/v1/devices/dev%202");
    // A 200 is reported as a failure, so the command does not take every 2xx status for success.
    server_.setRevokeStatus(200);
    r = run({"devices", "revoke", "dev-1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Revocation failed (HTTP 200)\n");
    // Dots are not changed by percent-encoding, so this id would turn into a path segment that
    // climbs out of the devices folder. It has to be refused as an id, and the message tells this
    // apart from the failing status still set on the server.
    r = run({"devices", "revoke", ".."});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(kRed + "Error: " + kReset + "Invalid device id", 0), 0u);
    // A refresh refused as expired reaches the error report.
    auto path = store(keyOf(server_.baseUrl()) + "/config.json");
    auto c = json::parse(files::readText(path));
    // The expired access token makes the command refresh before it can revoke, and the server then
    // refuses the refresh. The report must name the refresh request, not the revocation.
    c["accessTokenExpiresAt"] = 1;
    files::writeAtomic(path, c.dump());
    server_.setRefreshTokensExpired(true);
    r = run({"devices", "revoke", "dev-1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Server returned 400 for refresh_token: "), std::string::npos);
}

// Stands outside the fixture because its server has to be created with TLS, so it also checks the
// recorded problems itself at the end.
TEST(TarvelBinaryTls, HttpsNeedsIgnoreSslTrustForASelfSignedServer) {
    quorlin::test::TempDir home;
    CertServerDouble server(true);
    auto r = quorlin::test::runTarvel(home.path(), {"init", "--poll-interval", "1", server.baseUrl()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(kRed + "Error: " + kReset, 0), 0u);
    // No request may have arrived: the certificate is rejected during the handshake, before
    // anything is sent over HTTP.
    EXPECT_EQ(server.count(Endpoint::DeviceAuthorization), 0u);
    r = quorlin::test::runTarvel(home.path(), {"init", "-I", "--poll-interval", "1", server.baseUrl()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Uses the server registered by the run before, which became the default in this home.
    r = quorlin::test::runTarvel(home.path(), {"devices", "revoke", "-I", "d"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(server.problems().empty());
}

}  // namespace
