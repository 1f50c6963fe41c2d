/*
 * Runs TarvelClient, its file store and TarvelHttpClient against CertServerDouble, which records
 * requests, plays queued replies and judges the DPoP proofs it receives. A fixture gives each
 * client test its own folder, server double and virtual clock. Refresh, signing and revocation
 * need a stored key and credentials, so their tests register a device first and then compare
 * results, stored files and recorded requests. Subclasses of the store pause or abort its
 * operations to replay races and interrupted saves. The transport tests talk to TarvelHttpClient
 * directly, several of them over both http and https.
 */
#include "lib/TarvelClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/Text.h"
#include "common/util/SecureRandom.h"
#include "lib/AbstractFileDeviceStore.h"
#include "lib/Clock.h"
#include "lib/TarvelHttpClient.h"
#include "support/CertServerDouble.h"
#include "support/Latch.h"
#include "support/Net.h"
#include "support/ScopedProperties.h"
#include "support/TempDir.h"

namespace quorlin::lib {
namespace {
using nlohmann::json;
using test::CertServerDouble;
using test::Endpoint;
using test::Reply;
using State = TarvelClient::RegistrationState;

// The secret is the same for each instance and server, so separate Store objects on one folder can
// read each other's files.
class FixedSecret : public AesGcmDeviceStoreEncryption::SecretSupplier {
public:
    std::vector<std::uint8_t> secret(const std::string&) override { return {'k', 'e', 'y'}; }
};

// The real file store with real encryption and random nonces; only the secret is fixed.
class Store : public AbstractFileDeviceStore {
public:
    explicit Store(const std::string& dir)
        : AbstractFileDeviceStore(dir, std::make_shared<AesGcmDeviceStoreEncryption>(
                                           std::make_shared<FixedSecret>(),
                                           [](std::span<std::uint8_t> o) { common::SecureRandom::nextBytes(o); })) {}
};

// A store that calls the test back around its storage operations, to stop one run at the point
// where another run's write would hurt it.
class HookedStore : public Store {
public:
    using Store::Store;
    // An empty hook is skipped. A hook runs on the thread that called the store, so whatever it
    // blocks on holds up that run and any lock the run has at that moment.
    std::function<void()> afterGetDefault, afterLoadCredentials, beforeSaveKey, afterSaveCredentials;

    std::optional<std::string> getDefaultServer() override {
        // The value is read before the hook runs and returned after it, so the caller goes on with
        // what was true before the other run had its chance to write.
        auto r = Store::getDefaultServer();
        if (afterGetDefault) afterGetDefault();
        return r;
    }
    std::optional<DeviceCredentials> loadCredentials(const std::string& server) override {
        auto r = Store::loadCredentials(server);
        if (afterLoadCredentials) afterLoadCredentials();
        return r;
    }
    void saveDpopPrivateKey(const std::string& server, const std::string& jwk) override {
        // This hook comes before the write: while it waits, the new key is not yet on disk.
        if (beforeSaveKey) beforeSaveKey();
        Store::saveDpopPrivateKey(server, jwk);
    }
    void saveCredentials(const DeviceCredentials& c) override {
        Store::saveCredentials(c);
        // By the time this hook runs, Store::saveCredentials has returned, so another run that it
        // wakes can count on finding the new credentials.
        if (afterSaveCredentials) afterSaveCredentials();
    }
};

// How long a run stopped by a hook waits for the other run: when a lock keeps the other run
// out, the wait costs this much and no more.
constexpr std::chrono::milliseconds kLockedOut{500};

// A virtual clock that starts at the real time; sleeping advances it at once.
class ServerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        now_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
        // Both callbacks capture this fixture, so TearDown has to reset the clock before the
        // fixture is destroyed. Time is in milliseconds and moves only when something sleeps,
        // which lets tests compare expiry times exactly.
        Clock::setForTesting([this] { return now_.load(); },
                             [this](std::int64_t ms) {
                                 // sleeps_ is a plain vector without a lock, so this clock suits
                                 // only tests that sleep on one thread. now_ is atomic and can be
                                 // shared.
                                 sleeps_.push_back(ms);
                                 now_ += ms;
                             });
        store_ = std::make_shared<Store>(tmp_.path());
    }
    void TearDown() override {
        Clock::reset();
        // Checked after each test of this fixture, so a complaint of the double fails a test even
        // when its own expectations hold.
        EXPECT_TRUE(server_.problems().empty()) << ::testing::PrintToString(server_.problems());
    }
    // Truncates to whole seconds, the unit of the stored expiry times.
    std::int64_t nowSeconds() const { return now_ / 1000; }

    // The virtual clock without the record of sleeps, for tests that poll from two threads.
    void useThreadSafeClock() {
        Clock::setForTesting([this] { return now_.load(); }, [this](std::int64_t ms) { now_ += ms; });
    }

    // The client shares store_, so a test can read back through store_ what the client saved.
    TarvelClient client(bool insecure = false) { return TarvelClient(store_, server_.baseUrl(), insecure); }
    // A whole registration: it starts one, then polls with the codes just received. Interval and
    // timeout are in seconds. The client pauses before each poll, so even an immediate approval
    // moves the virtual clock forward by one interval.
    TarvelClient::RegistrationResult poll(TarvelClient& c, int interval = 5, int timeout = 600, bool setDefault = false) {
        auto start = c.startRegistration("tarvel-cli", "signing");
        return c.pollRegistration("tarvel-cli", start.deviceCode, start.verificationUri, start.userCode, interval,
                                  timeout, setDefault);
    }

    test::TempDir tmp_;
    CertServerDouble server_;
    std::shared_ptr<Store> store_;
    std::atomic<std::int64_t> now_{0};
    std::vector<std::int64_t> sleeps_;
};

// Two pending replies are queued and the double approves the request after them, which makes three
// polls. There are as many pauses as polls, so the client pauses before the first poll too.
TEST_F(ServerClientTest, RegistrationPollsUntilApprovedAndStoresEverything) {
    server_.enqueuePending(1);
    server_.enqueuePending(1, "slow_down");
    auto c = client();
    auto start = c.startRegistration("tarvel-cli", "signing");
    EXPECT_EQ(start.verificationUri, server_.baseUrl() + "/device?user_code=WXYZ-1234");
    EXPECT_EQ(start.userCode, "WXYZ-1234");
    EXPECT_EQ(start.expiresIn, 600);
    auto auth = server_.requests(Endpoint::DeviceAuthorization).at(0);
    EXPECT_EQ(auth.body, "client_id=tarvel-cli&scope=signing");
    EXPECT_EQ(auth.header("Content-Type"), "application/x-www-form-urlencoded");
    // The opening request carries neither proof nor token; proofs begin with the polls.
    EXPECT_FALSE(auth.hasHeader("DPoP"));
    EXPECT_FALSE(auth.hasHeader("Authorization"));

    auto r = c.pollRegistration("tarvel-cli", start.deviceCode, start.verificationUri, start.userCode, 5, 600, false);
    ASSERT_EQ(r.state, State::AUTHORIZED) << r.message;
    EXPECT_EQ(r.message, "Device authorized and credentials saved.");
    EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{5000, 5000, 5000}));  // slow_down keeps the pause
    auto polls = server_.requests(Endpoint::Token);
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[0].body, "client_id=tarvel-cli&device_code=" + start.deviceCode +
                                 "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    // Each poll proves possession of one and the same key, the one whose id the result reports. A
    // new key per poll would leave the token bound to a key other than the stored one.
    for (const auto& p : polls) {
        ASSERT_TRUE(p.dpop);
        EXPECT_TRUE(p.dpop->valid) << p.dpop->error;
        EXPECT_EQ(p.dpop->header["jwk"]["kid"], *r.keyId);
    }
    auto creds = store_->loadCredentials(server_.baseUrl());
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->accessToken(), server_.issuedAccessTokens().at(0));
    EXPECT_EQ(creds->refreshToken(), server_.issuedRefreshTokens().at(0));
    // Exact equality works because the virtual clock has not moved since the last pause.
    EXPECT_EQ(creds->accessTokenExpiresAt(), nowSeconds() + 3600);
    EXPECT_EQ(r.accessTokenExpiresAt, nowSeconds() + 3600);
    EXPECT_EQ(creds->keyId(), r.keyId);
    EXPECT_EQ(store_->loadDpopSigner(server_.baseUrl()).getKeyId(), *r.keyId);
    // The setDefault argument was false, but no default existed, so the first registered server
    // becomes the default.
    EXPECT_EQ(r.defaultServerSet, true);
    EXPECT_EQ(store_->getDefaultServer(), server_.baseUrl());
}

// Fifty pending replies outnumber the six polls made here, so neither run can end by approval. The
// timeouts of 1 and 0 are both raised to 5 s.
TEST_F(ServerClientTest, PollTimingRules) {
    server_.enqueuePending(50);
    auto c = client();
    // A limit of 5 s with a pause of 5 s allows exactly one poll.
    auto r = c.pollRegistration("tarvel-cli", "dc", "v", "u", 5, 1, false);
    EXPECT_EQ(r.state, State::AUTHORIZATION_PENDING);
    EXPECT_EQ(r.message, "Authorization still pending. Complete approval and poll again.");
    EXPECT_EQ(server_.count(Endpoint::Token), 1u);
    // A pending result carries no expiry, key id or default flag.
    EXPECT_FALSE(r.accessTokenExpiresAt || r.keyId || r.defaultServerSet);
    // An interval of 0 or below pauses 1 s: five polls fit into the 5 s minimum.
    sleeps_.clear();
    r = c.pollRegistration("tarvel-cli", "dc", "v", "u", -3, 0, false);
    EXPECT_EQ(r.state, State::AUTHORIZATION_PENDING);
    EXPECT_EQ(sleeps_, std::vector<std::int64_t>(5, 1000));
    EXPECT_FALSE(store_->loadCredentials(server_.baseUrl()));
}

// Error codes are compared with regard to case: "access_denied" has its own state, while
// "Access_Denied" falls through to the generic error. A missing or blank code is shown as
// "unknown".
TEST_F(ServerClientTest, PollOutcomes) {
    struct Case {
        std::string body;
        State state;
        std::string message;
    } cases[] = {
        {R"({"error":"access_denied"})", State::ACCESS_DENIED, "Authorization was denied by the user."},
        {R"({"error":"expired_token"})", State::EXPIRED_TOKEN, "Authorization code expired. Restart registration."},
        {R"({"error":"Access_Denied"})", State::ERROR, "Unexpected registration error: Access_Denied"},
        {R"({"error":"invalid_grant"})", State::ERROR, "Unexpected registration error: invalid_grant"},
        {R"({})", State::ERROR, "Unexpected registration error: unknown"},
        {R"({"error":"  "})", State::ERROR, "Unexpected registration error: unknown"},
    };
    auto c = client();
    for (const auto& k : cases) {
        server_.enqueue(Endpoint::Token, Reply::json(400, k.body));
        auto r = c.pollRegistration("tarvel-cli", "dc", "https://v", "UC", 5, 600, true);
        EXPECT_EQ(r.state, k.state) << k.body;
        EXPECT_EQ(r.message, k.message);
        // The codes and the address passed in come back in the result even on failure.
        EXPECT_EQ(r.deviceCode, "dc");
        EXPECT_EQ(r.verificationUri, "https://v");
        EXPECT_EQ(r.userCode, "UC");
    }
    // The cases above asked for the default to be set, but a registration that fails must not
    // touch it.
    EXPECT_FALSE(store_->getDefaultServer());
    // A non-JSON poll answer ends the registration with the reader's error.
    server_.enqueue(Endpoint::Token, Reply::raw(502, "<html>bad gateway</html>", "text/html"));
    EXPECT_THROW(c.pollRegistration("tarvel-cli", "dc", "v", "u", 5, 600, false), common::JsonException);
    // A present but blank or null access token is an error, and nothing is stored.
    for (const char* body : {R"({"access_token":""})", R"({"access_token":null,"refresh_token":"r"})"}) {
        server_.enqueue(Endpoint::Token, Reply::json(200, body));
        try {
            c.pollRegistration("tarvel-cli", "dc", "v", "u", 5, 600, false);
            ADD_FAILURE() << body;
        } catch (const common::IllegalStateException& e) {
            EXPECT_EQ(*e.getMessage(), "Missing expected field: access_token") << body;
        }
    }
    const std::string dir = tmp_.file(AbstractFileDeviceStore::toServerKey(server_.baseUrl()));
    EXPECT_FALSE(common::files::exists(dir + "/config.json"));
    EXPECT_FALSE(common::files::exists(dir + "/dpop-key.enc"));
    // A null refresh token in a registration means none.
    server_.enqueue(Endpoint::Token, Reply::json(200, R"({"access_token":"at","refresh_token":null})"));
    ASSERT_EQ(c.pollRegistration("tarvel-cli", "dc", "v", "u", 5, 600, false).state, State::AUTHORIZED);
    EXPECT_EQ(store_->loadCredentials(server_.baseUrl())->accessToken(), "at");
    EXPECT_FALSE(store_->loadCredentials(server_.baseUrl())->refreshToken());
    // Server text in a result message has its control characters escaped.
    server_.enqueue(Endpoint::Token, Reply::json(400, R"({"error":"x\u001b[2J\r\nAuthorized!"})"));
    EXPECT_EQ(c.pollRegistration("tarvel-cli", "dc", "v", "u", 5, 600, false).message,
              "Unexpected registration error: x\\x1b[2J\\r\\nAuthorized!");
}

// An existing default survives a registration that does not ask to replace it, and the result then
// reports false rather than no value.
TEST_F(ServerClientTest, SuccessWithoutLifetimeOrRefreshTokenAndKeepingTheDefault) {
    store_->setDefaultServer("https://other");
    server_.setAccessTokenLifetime(std::nullopt);
    server_.setIssueRefreshToken(false);
    auto c = client();
    auto r = poll(c);
    ASSERT_EQ(r.state, State::AUTHORIZED);
    EXPECT_EQ(r.defaultServerSet, false);
    EXPECT_EQ(store_->getDefaultServer(), "https://other");
    auto creds = store_->loadCredentials(server_.baseUrl());
    // Without a lifetime from the server the token is taken to last a day: 24 * 3600 = 86400 s.
    EXPECT_EQ(creds->accessTokenExpiresAt(), nowSeconds() + 86400);
    EXPECT_FALSE(creds->refreshToken());
    // With the flag the default moves.
    EXPECT_EQ(poll(c, 5, 600, true).defaultServerSet, true);
    EXPECT_EQ(store_->getDefaultServer(), server_.baseUrl());
}

TEST_F(ServerClientTest, DeviceAuthorizationAnswers) {
    auto c = client();
    // Queues one body with status 200 and starts a registration at once, so what is returned or
    // thrown belongs to that body.
    auto startWith = [&](const std::string& body) {
        server_.enqueue(Endpoint::DeviceAuthorization, Reply::json(200, body));
        return c.startRegistration("id", "scope");
    };
    // An empty complete address counts as absent and gives way to the plain one. A lifetime sent
    // as the text "900" is read as a number.
    auto s = startWith(R"({"device_code":"d","user_code":"u","verification_uri_complete":"","verification_uri":"https://v","expires_in":"900"})");
    EXPECT_EQ(s.verificationUri, "https://v");
    EXPECT_EQ(s.expiresIn, 900);
    // An absent and a null lifetime both mean 600 s.
    EXPECT_EQ(startWith(R"({"device_code":"d","user_code":"u","verification_uri":"https://v"})").expiresIn, 600);
    EXPECT_EQ(startWith(R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":null})").expiresIn, 600);
    EXPECT_EQ(startWith(R"({"device_code":"d","user_code":"u","verification_uri_complete":null,"verification_uri":"https://v"})")
                  .verificationUri,
              "https://v");
    // Fields are looked up in the order device_code, user_code, verification_uri, and the first
    // one missing is named. An empty body and a JSON array have no fields, so both fail on
    // device_code. A null value counts as missing.
    struct Missing {
        std::string body, message;
    } missing[] = {
        {"", "Missing expected field: device_code"},
        {R"({"device_code":"d","verification_uri":"v"})", "Missing expected field: user_code"},
        {R"({"device_code":"d","user_code":"u"})", "Missing expected field: verification_uri"},
        {R"({"device_code":null,"user_code":"u","verification_uri":"v"})", "Missing expected field: device_code"},
        {R"({"device_code":"d","user_code":"u","verification_uri_complete":null,"verification_uri":null})",
         "Missing expected field: verification_uri"},
        {R"([1,2])", "Missing expected field: device_code"},
    };
    for (const auto& m : missing) {
        try {
            startWith(m.body);
            ADD_FAILURE() << m.body;
        } catch (const common::IllegalStateException& e) {
            EXPECT_EQ(*e.getMessage(), m.message);
        }
    }
    server_.enqueue(Endpoint::DeviceAuthorization, Reply::json(401, R"({"error":"unauthorized_client"})"));
    try {
        c.startRegistration("id", "scope");
        FAIL();
    } catch (const TarvelHttpClient::TarvelApiException& e) {
        EXPECT_EQ(e.statusCode(), 401);
        // The message names the operation and quotes the body of the answer.
        EXPECT_EQ(*e.getMessage(), R"(Server returned 401 for device_authorization: {"error":"unauthorized_client"})");
    }
    // The server folder is prepared before any traffic.
    EXPECT_TRUE(common::files::isDirectory(tmp_.file(AbstractFileDeviceStore::toServerKey(server_.baseUrl()))));
}

// Each step rewrites the stored credentials to a chosen expiry, asks for the current token, and
// then checks the token, the store and the number of requests sent.
TEST_F(ServerClientTest, AccessTokenRefreshRules) {
    auto c = client();
    ASSERT_EQ(poll(c).state, State::AUTHORIZED);
    const std::string url = server_.baseUrl();
    auto signer = store_->loadDpopSigner(url);
    auto stored = *store_->loadCredentials(url);
    // Puts back the original access token and key id with another expiry and refresh token, so
    // steps do not inherit what an earlier refresh stored. The key id must stay, because it ties
    // the credentials to the stored key.
    auto withExpiry = [&](std::int64_t expiresAt, std::optional<std::string> refresh) {
        store_->saveCredentials(DeviceCredentials(url, stored.accessToken(), std::move(refresh), expiresAt, stored.keyId()));
    };
    std::size_t before = server_.count(Endpoint::Token);
    // The edge of the refresh window: with 61 s left the stored token is returned without a
    // request, with 60 s left it is refreshed. The virtual clock keeps a second from passing
    // between save and call.
    withExpiry(nowSeconds() + 61, stored.refreshToken());
    EXPECT_EQ(store_->getCurrentAccessToken(url, signer, false), *stored.accessToken());
    EXPECT_EQ(server_.count(Endpoint::Token), before);

    withExpiry(nowSeconds() + 60, stored.refreshToken());
    std::string fresh = store_->getCurrentAccessToken(url, signer, false);
    EXPECT_EQ(fresh, server_.issuedAccessTokens().back());
    auto refresh = server_.requests(Endpoint::Token).back();
    EXPECT_EQ(refresh.body, "refresh_token=" + *stored.refreshToken() + "&grant_type=refresh_token");
    // The ath claim is the hash of an access token sent along with the proof, and a refresh sends
    // none.
    EXPECT_FALSE(refresh.dpop->claims.contains("ath"));
    auto now = *store_->loadCredentials(url);
    // The refresh token that came with the answer replaces the one just used.
    EXPECT_EQ(now.refreshToken(), server_.issuedRefreshTokens().back());
    EXPECT_EQ(now.accessTokenExpiresAt(), nowSeconds() + 3600);
    EXPECT_EQ(now.keyId(), stored.keyId());

    // An absent, an empty and a blank refresh token are treated alike. The failure comes before
    // any traffic, as the unchanged request count shows.
    for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("  ")}) {
        withExpiry(nowSeconds() - 5, none);
        before = server_.count(Endpoint::Token);
        try {
            store_->getCurrentAccessToken(url, signer, false);
            ADD_FAILURE();
        } catch (const common::IllegalStateException& e) {
            EXPECT_EQ(*e.getMessage(), "Access token expired and no refresh token available. Run 'tarvel init " + url +
                                           "' again.");
        }
        EXPECT_EQ(server_.count(Endpoint::Token), before);
    }

    // An answer without refresh token or lifetime keeps the old refresh token and gives a day.
    withExpiry(nowSeconds(), "kept-refresh");
    server_.enqueue(Endpoint::Token, Reply::json(200, R"({"access_token":"at-x"})"));
    EXPECT_EQ(store_->getCurrentAccessToken(url, signer, false), "at-x");
    EXPECT_EQ(store_->loadCredentials(url)->refreshToken(), "kept-refresh");
    EXPECT_EQ(store_->loadCredentials(url)->accessTokenExpiresAt(), nowSeconds() + 86400);
    // A null refresh token keeps the stored one too.
    withExpiry(nowSeconds(), "kept-refresh");
    server_.enqueue(Endpoint::Token, Reply::json(200, R"({"access_token":"at-n","refresh_token":null})"));
    EXPECT_EQ(store_->getCurrentAccessToken(url, signer, false), "at-n");
    EXPECT_EQ(store_->loadCredentials(url)->refreshToken(), "kept-refresh");
    withExpiry(nowSeconds(), "kept-refresh");
    server_.enqueue(Endpoint::Token, Reply::json(200, R"({"access_token":"at-y","expires_in":"abc"})"));
    store_->getCurrentAccessToken(url, signer, false);
    // A lifetime that cannot be read counts as zero: the new token is returned and stored but
    // expires now, so the next call would refresh again. The same holds below for a number too
    // large for 64 bits.
    EXPECT_EQ(store_->loadCredentials(url)->accessTokenExpiresAt(), nowSeconds());
    withExpiry(nowSeconds(), "kept-refresh");
    server_.enqueue(Endpoint::Token, Reply::json(200, R"({"access_token":"at-y","expires_in":"99999999999999999999"})"));
    store_->getCurrentAccessToken(url, signer, false);
    EXPECT_EQ(store_->loadCredentials(url)->accessTokenExpiresAt(), nowSeconds());
    // Expiry times at the ends of the range neither overflow nor wrap round.
    withExpiry(INT64_MIN, "kept-refresh");
    server_.enqueue(Endpoint::Token, Reply::json(200, R"({"access_token":"at-z","expires_in":9223372036854775807})"));
    EXPECT_EQ(store_->getCurrentAccessToken(url, signer, false), "at-z");
    // The current time plus the largest lifetime exceeds the range, so the sum stays at INT64_MAX.
    // On the way in, INT64_MIN minus the current time must not wrap to a large positive remainder,
    // or the token would look valid and no refresh would be sent.
    EXPECT_EQ(store_->loadCredentials(url)->accessTokenExpiresAt(), INT64_MAX);

    // Failed refreshes leave the store as it was.
    withExpiry(nowSeconds() - 1, "kept-refresh");
    // Taken after the last withExpiry, since that call rewrites the file. The text is compared
    // once the failing refreshes are through.
    std::string config = common::files::readText(tmp_.file(AbstractFileDeviceStore::toServerKey(url) + "/config.json"));
    for (const char* body : {R"({"access_token":""})", R"({"access_token":null,"refresh_token":"r2"})", R"({})"}) {
        server_.enqueue(Endpoint::Token, Reply::json(200, body));
        try {
            store_->getCurrentAccessToken(url, signer, false);
            ADD_FAILURE() << body;
        } catch (const common::IllegalStateException& e) {
            EXPECT_EQ(*e.getMessage(), "Token refresh failed: no access_token returned by server") << body;
        }
    }
    // The setting stays on for the rest of the test. The last call below is refused for want of
    // stored credentials instead.
    server_.setRefreshTokensExpired(true);
    try {
        store_->getCurrentAccessToken(url, signer, false);
        ADD_FAILURE();
    } catch (const TarvelHttpClient::TarvelApiException& e) {
        EXPECT_EQ(e.statusCode(), 400);
        EXPECT_EQ(*e.responseBody(), R"({"error":"invalid_grant","error_description":"Refresh token has expired"})");
        EXPECT_EQ(*e.getMessage(), "Server returned 400 for refresh_token: " + *e.responseBody());
    }
    EXPECT_EQ(common::files::readText(tmp_.file(AbstractFileDeviceStore::toServerKey(url) + "/config.json")), config);

    try {
        // The signer belongs to another server, but the missing credentials are reported before
        // that could matter.
        store_->getCurrentAccessToken("https://unknown", signer, false);
        ADD_FAILURE();
    } catch (const common::IllegalStateException& e) {
        EXPECT_EQ(*e.getMessage(),
                  "Not initialised for https://unknown \u2014 run 'tarvel init https://unknown' first");
    }
}

TEST_F(ServerClientTest, ParallelFirstRegistrationsOfTwoServersChooseOneDefault) {
    useThreadSafeClock();
    CertServerDouble other;
    // Each run, having read that there is no default, waits for the other run to read it too.
    test::Latch readA, readB;
    // Two store objects on one folder stand for two runs that share nothing in memory, so only
    // what the store does on disk can keep them apart.
    auto a = std::make_shared<HookedStore>(tmp_.path());
    auto b = std::make_shared<HookedStore>(tmp_.path());
    // Without a lock both runs would read "no default" and both would set one. With a lock the
    // second run cannot reach its read, so the first gives up waiting after kLockedOut and
    // finishes.
    a->afterGetDefault = [&] {
        readA.open();
        readB.wait(kLockedOut);
    };
    b->afterGetDefault = [&] {
        readB.open();
        readA.wait(kLockedOut);
    };
    // Store and address are taken by value, and the client is local, so the two threads share
    // neither. The default flag is left false, so a run sets the default only if it found none.
    auto registerWith = [this](std::shared_ptr<HookedStore> store, std::string url) {
        TarvelClient c(std::move(store), url, false);
        auto r = poll(c);
        EXPECT_EQ(r.state, State::AUTHORIZED) << r.message;
        return r.defaultServerSet.value_or(false);
    };
    auto runA = std::async(std::launch::async, registerWith, a, server_.baseUrl());
    auto runB = std::async(std::launch::async, registerWith, b, other.baseUrl());
    bool setByA = runA.get(), setByB = runB.get();
    EXPECT_NE(setByA, setByB) << "exactly one run may report the default server as set";
    // The default on disk must be that of the run that claimed it; a claim overwritten by the
    // other run would show up here.
    EXPECT_EQ(store_->getDefaultServer(), setByA ? server_.baseUrl() : other.baseUrl());
    EXPECT_TRUE(other.problems().empty());
}

TEST_F(ServerClientTest, RefreshRacingARegistrationOfTheSameServerKeepsKeyAndCredentialsTogether) {
    useThreadSafeClock();
    auto c = client();
    ASSERT_EQ(poll(c).state, State::AUTHORIZED);
    const std::string url = server_.baseUrl();
    auto signer = store_->loadDpopSigner(url);
    auto stored = *store_->loadCredentials(url);
    // One second past its expiry, the stored token forces the refresher to go to the server.
    store_->saveCredentials(DeviceCredentials(url, stored.accessToken(), stored.refreshToken(), nowSeconds() - 1, stored.keyId()));
    // The refresh, having read the old credentials, waits for the registration to store its key
    // and credentials before it sends the refresh and saves what comes back.
    test::Latch loaded, saved;
    auto refresher = std::make_shared<HookedStore>(tmp_.path());
    // If the refresher holds a lock while it is stopped here, the registration cannot save, saved
    // stays closed and the wait ends after kLockedOut. Without a lock the registration would slip
    // in, and the refresh would then write credentials for the old key over the new ones.
    refresher->afterLoadCredentials = [&] {
        loaded.open();
        saved.wait(kLockedOut);
    };
    auto registrar = std::make_shared<HookedStore>(tmp_.path());
    // Holds the registration back until the refresher has read the old credentials, so that the
    // harmful order is the one tried.
    registrar->beforeSaveKey = [&] { loaded.wait(kLockedOut); };
    registrar->afterSaveCredentials = [&] { saved.open(); };
    auto refresh = std::async(std::launch::async, [&] { return refresher->getCurrentAccessToken(url, signer, false); });
    auto registration = std::async(std::launch::async, [&] {
        TarvelClient again(registrar, url, false);
        return poll(again).state;
    });
    // Both runs must succeed, whichever of them gets to write first.
    EXPECT_FALSE(refresh.get().empty());
    EXPECT_EQ(registration.get(), State::AUTHORIZED);
    // The stored key id names the stored key, and the stored token is bound to it: the double
    // reports a proof whose key does not match its token.
    auto now = *store_->loadCredentials(url);
    EXPECT_EQ(now.keyId(), store_->loadDpopSigner(url).getKeyId());
    // Sends the stored token with a proof made by the stored key, so a mixed pair would be
    // recorded by the double and fail in TearDown.
    EXPECT_EQ(client().revokeDevice("d"), 204);
}

// A store whose save stops at its n-th file step, as a run killed there would: nothing after
// the step happens and nothing is undone.
class CutStore : public Store {
public:
    // Cut derives from no exception type, so a handler for std::exception does not stop it on its
    // way to the test.
    struct Cut {};
    CutStore(const std::string& dir, int cutAt) : Store(dir), cutAt_(cutAt) {}
    // Tells whether the save got as far as the cut, regardless of who caught the exception.
    bool cut() const { return steps_ >= cutAt_; }

protected:
    void saveStepDone(SaveStep) override {
        // Steps count from 1, so cutAt 1 stops after the first step. The comparison is for
        // equality, so the exception is thrown once and a later step would pass.
        if (++steps_ == cutAt_) throw Cut{};
    }

private:
    int cutAt_;
    int steps_ = 0;
};

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    // The iterator's order is unspecified, hence the sort. Hidden files such as ".lock" are listed
    // too, but "." and ".." are not.
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Registers once, registers again with the save cut at step 1, then 2 and so on, and after each
// cut looks at what is on disk. The loop ends when a registration gets through uncut: if a save
// had four steps, cuts 1 to 4 would stop it and round 5 would finish.
TEST_F(ServerClientTest, RegistrationStoppedAtAnyStepLeavesTheOldPairOrTheNewOne) {
    const std::string url = server_.baseUrl();
    const std::string key = AbstractFileDeviceStore::toServerKey(url);
    // Stores as this code writes them, and as they were written before keys were named.
    for (const bool unnamedKey : {false, true}) {
        bool finished = false;
        for (int cutAt = 1; !finished; ++cutAt) {
            // Ends the test if no round ever finishes, where the loop would otherwise run for
            // ever.
            ASSERT_LT(cutAt, 20);
            SCOPED_TRACE(std::string(unnamedKey ? "unnamed key, " : "named key, ") + "cut at step " + std::to_string(cutAt));
            // Each round has a folder of its own, so leftovers of one cut cannot influence the
            // next.
            const std::string base = tmp_.file((unnamedKey ? "unnamed-" : "named-") + std::to_string(cutAt));
            const std::string dir = base + "/" + key;
            auto before = std::make_shared<Store>(base);
            TarvelClient first(before, url, false);
            ASSERT_EQ(poll(first).state, State::AUTHORIZED);
            // A copy of the first credentials, to compare with after the cut.
            const auto old = *before->loadCredentials(url);
            if (unnamedKey) {
                // Gives the key file the fixed name without a key id. The store must still find it
                // there, both for loading and for the later cleanup.
                ASSERT_EQ(std::rename((dir + "/" + *AbstractFileDeviceStore::keyFileName(old.keyId())).c_str(),
                                      (dir + "/dpop-key.enc").c_str()),
                          0);
            }
            // What writes stopped before their rename leave behind.
            common::files::writeAtomic(dir + "/.config.json.0123456789ab.tmp", std::string("{"));
            // The temporary names follow the files they would have replaced. They must not disturb
            // loading, and the listing at the end shows that they get removed.
            common::files::writeAtomic(dir + "/.dpop-key-" + *old.keyId() + ".enc.0123456789ab.tmp", std::string("v1:"));

            auto cutting = std::make_shared<CutStore>(base, cutAt);
            TarvelClient again(cutting, url, false);
            try {
                EXPECT_EQ(poll(again).state, State::AUTHORIZED);
                finished = true;
            } catch (const CutStore::Cut&) {
            }
            // Catches a cut swallowed inside the client, which would look like a finished
            // registration.
            EXPECT_EQ(cutting->cut(), !finished);

            // Either pair, whole: the key is the one the credentials name, and the server takes
            // the token with the proofs of that key.
            auto store = std::make_shared<Store>(base);
            // A fresh store sees only what is on disk, as the next run would.
            const auto now = *store->loadCredentials(url);
            EXPECT_EQ(store->loadDpopSigner(url).getKeyId(), now.keyId());
            // The key id tells which pair survived. With the old id the credentials must equal the
            // old ones in full, and a finished registration may not end here.
            if (now.keyId() == old.keyId()) {
                EXPECT_EQ(now, old);
                EXPECT_FALSE(finished);
            }
            // The double accepts this only if token and proof key belong together, which the
            // comparison of ids alone does not show.
            EXPECT_EQ(TarvelClient(store, url, false).revokeDevice("d"), 204);

            // The next registration removes what the stopped one left, and the old key.
            TarvelClient next(store, url, false);
            ASSERT_EQ(poll(next).state, State::AUTHORIZED);
            const auto last = *store->loadCredentials(url);
            // The exact listing shows that one key file is left. The old key, its unnamed form and
            // both temporary files must be gone.
            EXPECT_EQ(filesIn(dir), (std::vector<std::string>{
                                        ".lock", "config.json", *AbstractFileDeviceStore::keyFileName(last.keyId())}));
        }
    }
}

TEST_F(ServerClientTest, CertificateRequestGetsARealCertificate) {
    test::TempDir keys;
    // An empty passphrase keeps ssh-keygen from prompting.
    ASSERT_EQ(test::runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys.file("id")}), 0);
    // The key file ends in a newline, which must not travel in the request.
    std::string pub = common::text::trim(common::files::readText(keys.file("id.pub")));
    auto c = client();
    ASSERT_EQ(poll(c).state, State::AUTHORIZED);
    // The blank certificate type and the empty time zone are treated as not given: the type then
    // comes out as ED25519, matching the key.
    std::string cert = c.requestCertificate(std::string("alice"), std::string("SHA256:abc"), pub, std::string(" "),
                                            std::string(""));
    // rfind with position 0 tests for a prefix without searching the rest.
    EXPECT_EQ(cert.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u);
    EXPECT_EQ(cert.find('\n'), std::string::npos);
    auto sign = server_.requests(Endpoint::Sign).back();
    EXPECT_EQ(sign.header("Content-Type"), "application/json");
    EXPECT_EQ(sign.header("Authorization"), "DPoP " + *store_->loadCredentials(server_.baseUrl())->accessToken());
    ASSERT_TRUE(sign.dpop && sign.dpop->valid);
    EXPECT_TRUE(sign.dpop->claims.contains("ath"));
    // ordered_json keeps the members in the order they were sent; the plain json type sorts its
    // keys and would hide a change of order.
    auto body = nlohmann::ordered_json::parse(sign.body);
    std::vector<std::string> order;
    for (auto it = body.begin(); it != body.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"public_key", "principal", "server_fingerprint", "timezone", "certificate_type"}));
    EXPECT_EQ(body["certificate_type"], "ED25519");
    EXPECT_FALSE(body["timezone"].get<std::string>().empty());  // the system zone stands in

    // The certificate verifies against the double's CA.
    common::files::writeAtomic(keys.file("id-cert.pub"), cert + "\n");
    EXPECT_EQ(test::runProgram({"ssh-keygen", "-L", "-f", keys.file("id-cert.pub")}), 0);

    // Status 200 does not make it a success: without a certificate, the error text in the body
    // becomes the exception message.
    server_.enqueue(Endpoint::Sign, Reply::json(200, R"({"error":"forbidden"})"));
    try {
        c.requestCertificate(std::string("alice"), std::string("f"), pub, std::string("RSA"), std::string("Europe/Berlin"));
        ADD_FAILURE();
    } catch (const common::IllegalStateException& e) {
        EXPECT_EQ(*e.getMessage(), "forbidden");
    }
    EXPECT_EQ(json::parse(server_.requests(Endpoint::Sign).back().body)["timezone"], "Europe/Berlin");
    // A blank certificate counts as missing, and so does a null one. When the server does give a
    // reason, its control characters are escaped: the escape character appears as \x1b and the
    // bell as \x07.
    struct Refusal {
        std::string body, message;
    } refusals[] = {
        {R"({"certificate":"  "})", "Certificate response missing certificate"},
        {R"({"certificate":null,"error":null})", "Certificate response missing certificate"},
        {R"({"certificate":null,"error":"no\u001b]0;t\u0007"})", "no\\x1b]0;t\\x07"},
    };
    for (const auto& f : refusals) {
        server_.enqueue(Endpoint::Sign, Reply::json(200, f.body));
        try {
            c.requestCertificate(std::string("alice"), std::string("f"), pub, std::string("RSA"), std::nullopt);
            ADD_FAILURE() << f.body;
        } catch (const common::IllegalStateException& e) {
            EXPECT_EQ(*e.getMessage(), f.message) << f.body;
        }
    }
    // The body is no JSON, so an error status has to be dealt with before any parsing.
    server_.enqueue(Endpoint::Sign, Reply::json(403, "denied"));
    EXPECT_THROW(c.requestCertificate(std::string("a"), std::string("f"), pub, std::string("RSA"), std::nullopt),
                 TarvelHttpClient::TarvelApiException);
}

// The status is the result: 404 is returned like 204 and not thrown, which leaves its meaning to
// the caller.
TEST_F(ServerClientTest, RevocationReturnsTheStatusAndEncodesTheId) {
    auto c = client();
    EXPECT_THROW(c.revokeDevice("dev-1"), common::IllegalStateException);  // not registered yet
    ASSERT_EQ(poll(c).state, State::AUTHORIZED);
    EXPECT_EQ(c.revokeDevice("dev-1"), 204);
    server_.setRevokeStatus(404);
    EXPECT_EQ(c.revokeDevice("dev-1"), 404);
    server_.setRevokeStatus(200);
    // The id has to stay one path segment, so slash, space, question mark, hash and percent sign
    // are escaped. A space becomes %20 here, not the plus sign of form encoding.
    EXPECT_EQ(c.revokeDevice("a/../b c?d#e%"), 200);
    auto r = server_.requests(Endpoint::Revoke).back();
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.target, "/api/v1/devices/a%2F..%2Fb%20c%3Fd%23e%25");
    // The proof must name the address exactly as sent, escapes included, or a server comparing the
    // two would reject it.
    EXPECT_EQ(r.dpop->claims["htu"], server_.baseUrl() + r.target);
    EXPECT_EQ(r.dpop->claims["htm"], "DELETE");
    EXPECT_TRUE(r.body.empty());
    std::size_t sent = server_.count(Endpoint::Revoke);
    // URL handling drops "." and ".." as path steps, and an empty id would address the collection,
    // so the request would reach another resource. They are refused before anything is sent, as
    // the count shows.
    for (const char* bad : {".", "..", ""}) EXPECT_THROW(c.revokeDevice(bad), common::IllegalArgumentException) << bad;
    EXPECT_EQ(server_.count(Endpoint::Revoke), sent);
}

TEST(TarvelHttpClient, AddressesAndFormEncoding) {
    EXPECT_EQ(TarvelHttpClient("https://h/", false).tokenEndpointUrl(), "https://h/oauth2/token");
    EXPECT_EQ(TarvelHttpClient("https://h//", false).tokenEndpointUrl(), "https://h//oauth2/token");
    EXPECT_EQ(TarvelHttpClient("https://h", false).signEndpointUrl(), "https://h/api/v1/ssh/sign");
    // Form rules apply: a space becomes a plus sign, and star, hyphen, dot and underscore stay,
    // but the tilde becomes %7E. Other characters are escaped byte by byte in UTF-8, so the
    // accented letter yields %C3%A9.
    EXPECT_EQ(TarvelHttpClient::formEncode({{"a b", "x&y=z"}, {"k", "*-._~\xc3\xa9"}}), "a+b=x%26y%3Dz&k=*-._%7E%C3%A9");
    EXPECT_EQ(TarvelHttpClient::formEncode({}), "");
}

// The parameter chooses the transport: true is https, false is http.
class HttpTransportTest : public ::testing::TestWithParam<bool> {};

TEST_P(HttpTransportTest, StatusAndBodyHandling) {
    CertServerDouble server(GetParam());
    // Insecure mode is on because the double's https certificate is self-signed. The proofs passed
    // below are plain words, and this suite does not look at the double's list of problems.
    TarvelHttpClient http(server.baseUrl(), true);
    server.enqueue(Endpoint::Token, Reply::json(400, R"({"error":"authorization_pending"})"));
    // A poll hands back the JSON of a 400 instead of throwing, because servers report "still
    // pending" in that way.
    EXPECT_EQ(http.pollToken("c", "d", "proof")["error"], "authorization_pending");
    auto poll = server.requests(Endpoint::Token).back();
    EXPECT_FALSE(poll.hasHeader("Expect"));
    EXPECT_FALSE(poll.hasHeader("Accept"));
    EXPECT_FALSE(poll.hasHeader("User-Agent"));
    EXPECT_EQ(poll.header("DPoP"), "proof");

    server.enqueue(Endpoint::DeviceAuthorization, Reply::json(200, ""));
    // A successful answer with an empty body is read as an empty JSON value, not as a parse error.
    EXPECT_TRUE(http.deviceAuthorize("c", "s").empty());
    server.enqueue(Endpoint::DeviceAuthorization, Reply::raw(302, "", "text/plain"));
    // Redirects are not followed, and a redirect is no answer: an error with its status.
    try {
        http.deviceAuthorize("c", "s");
        ADD_FAILURE() << "a redirect taken for an answer";
    } catch (const TarvelHttpClient::TarvelApiException& e) {
        EXPECT_EQ(e.statusCode(), 302);
    }
    server.enqueue(Endpoint::DeviceAuthorization, Reply::raw(200, "<html>", "text/html"));
    EXPECT_THROW(http.deviceAuthorize("c", "s"), common::JsonException);
    // A connection closed without an answer is an I/O error, not an empty success.
    server.enqueue(Endpoint::DeviceAuthorization, Reply::closeConnection());
    EXPECT_THROW(http.deviceAuthorize("c", "s"), common::IOException);
    // 2 << 20 is 2097152 bytes, more than the client accepts in one answer. The nested array
    // further down has 800000 bytes and is accepted, so the limit lies between the two.
    server.enqueue(Endpoint::DeviceAuthorization, Reply::json(200, std::string(2 << 20, ' ')));
    EXPECT_THROW(http.deviceAuthorize("c", "s"), common::IOException);
    // Deep nesting from the server must not exhaust the stack.
    server.enqueue(Endpoint::DeviceAuthorization, Reply::json(200, std::string(400000, '[') + std::string(400000, ']')));
    EXPECT_TRUE(http.deviceAuthorize("c", "s").is_array());
    server.enqueue(Endpoint::Revoke, Reply::json(204, ""));
    EXPECT_EQ(http.revokeDevice("x", "t", "p"), 204);
    server.enqueue(Endpoint::Sign, Reply::json(200, R"({"certificate":"c"})"));
    // An absent principal is sent as null, whereas a blank time zone is left out of the body
    // altogether.
    http.sign("tok", "p", std::string("key"), std::nullopt, std::string("fp"), std::string("  "), std::string("ED25519"));
    EXPECT_EQ(server.requests(Endpoint::Sign).back().body,
              R"({"public_key":"key","principal":null,"server_fingerprint":"fp","certificate_type":"ED25519"})");
    // A large body is sent at once: libcurl must not ask for "100 Continue" first.
    server.enqueue(Endpoint::Sign, Reply::json(200, R"({"certificate":"c"})"));
    // 1048676 bytes: libcurl adds the Expect header by itself once a body passes a size threshold,
    // so a small body would not test this.
    std::string bigKey((1 << 20) + 100, 'k');
    http.sign("tok", "p", bigKey, std::nullopt, std::nullopt, std::nullopt, std::string("ED25519"));
    auto big = server.requests(Endpoint::Sign).back();
    EXPECT_FALSE(big.hasHeader("Expect"));
    EXPECT_NE(big.body.find(bigKey), std::string::npos);
}

// If the client obeyed any of these variables, the call would go to a port where nobody answers
// and would fail. The single recorded request shows a direct connection.
TEST_P(HttpTransportTest, ProxySettingsOfTheEnvironmentAreNotUsed) {
    CertServerDouble server(GetParam());
    const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        // An unset variable is remembered as nullopt, apart from one set to the empty string, so
        // that both can be put back as they were.
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        ::setenv(n, "http://127.0.0.1:9", 1);  // nothing listens there
    }
    TarvelHttpClient http(server.baseUrl(), true);
    EXPECT_NO_THROW(http.deviceAuthorize("c", "s"));
    EXPECT_EQ(server.count(Endpoint::DeviceAuthorization), 1u);
    // The environment belongs to the whole process, so later tests would see the dead proxy if it
    // were not restored. EXPECT_NO_THROW does not leave the function, so this runs after a failure
    // too.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

// Over https the handshake fails before the request is sent, so the double counts none. Over plain
// http there is no certificate to check, and the same mode works.
TEST_P(HttpTransportTest, SecureModeRefusesTheSelfSignedCertificate) {
    CertServerDouble server(GetParam());
    TarvelHttpClient http(server.baseUrl(), false);
    if (GetParam()) {
        EXPECT_THROW(http.deviceAuthorize("c", "s"), common::IOException);
        EXPECT_EQ(server.count(Endpoint::DeviceAuthorization), 0u);
    } else {
        EXPECT_EQ(http.deviceAuthorize("c", "s")["user_code"], "WXYZ-1234");
    }
}

// Bool() yields false and true; the lambda turns them into readable test names.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, HttpTransportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(TarvelHttpClient, RefusedConnectionIsAnIoError) {
    test::ClosedPort closed;  // stays refusing for the whole test
    TarvelHttpClient http("http://127.0.0.1:" + std::to_string(closed.port()), false);
    EXPECT_THROW(http.deviceAuthorize("c", "s"), common::IOException);
}

// The timeout comes from a property: unset, zero, negative, non-numeric or empty text means 60 s.
// The value " 1 " is trimmed to one second, which keeps the test short.
TEST(TarvelHttpClient, RequestWithoutAnswerTimesOutNamingTheServer) {
    test::ScopedProperties props;
    EXPECT_EQ(TarvelHttpClient::requestTimeoutSeconds(), 60);
    for (const char* unusable : {"0", "-5", "abc", ""}) {
        props.set(TarvelHttpClient::kRequestTimeoutProperty, unusable);
        EXPECT_EQ(TarvelHttpClient::requestTimeoutSeconds(), 60) << unusable;
    }
    props.set(TarvelHttpClient::kRequestTimeoutProperty, " 1 ");
    // Held by a pointer so that it can be destroyed before the end of the test.
    auto silent = std::make_unique<test::SilentPort>();
    const std::string base = "http://127.0.0.1:" + std::to_string(silent->port());
    // Each outcome is turned into a string, so an unexpected one shows up in the final comparison.
    // The timeout handler stands first because handlers are tried in order and std::exception
    // would match more.
    auto request = std::async(std::launch::async, [&] {
        TarvelHttpClient http(base, false);
        try {
            http.deviceAuthorize("c", "s");
            return std::string("answered");
        } catch (const common::SocketTimeoutException& e) {
            return e.getMessage().value_or("");
        } catch (const std::exception& e) {
            return std::string("other error: ") + e.what();
        }
    });
    // Thirty seconds is ample for a timeout of one. Past that, the connection must be broken
    // before get(), which would otherwise block, as would the destructor of a future from
    // std::async.
    if (request.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        silent.reset();  // resets the connection, so that the request ends
        ADD_FAILURE() << "the request did not time out";
    }
    std::string message = request.get();
    // Only the start of the message is compared; what follows the colon is left open.
    EXPECT_EQ(message.rfind("No complete answer from " + base + " within 1 s: ", 0), 0u) << message;
}

}  // namespace
}  // namespace quorlin::lib
