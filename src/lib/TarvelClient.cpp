/*
 * Drives device registration, certificate requests and device revocation against one server,
 * keeping the resulting key and tokens in a shared DeviceStore. startRegistration obtains the
 * codes the user approves, and its device code is then handed to pollRegistration, which asks for
 * a token until it gets a final answer or runs out of time. Success stores the DPoP key and the
 * credentials bound to it. requestCertificate and revokeDevice load that pair through
 * signerAndToken and sign a proof for the exact method and URL they are about to call.
 */
#include "lib/TarvelClient.h"

#include <algorithm>

#include "common/util/DateTime.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "lib/Clock.h"
#include "lib/JsonFields.h"
#include "lib/ServerUrlNormalizer.h"
#include "lib/TarvelHttpClient.h"

namespace quorlin::lib {
using common::IllegalStateException;

const char* TarvelClient::name(RegistrationState state) {
    switch (state) {
        case RegistrationState::AUTHORIZED: return "AUTHORIZED";
        case RegistrationState::AUTHORIZATION_PENDING: return "AUTHORIZATION_PENDING";
        case RegistrationState::ACCESS_DENIED: return "ACCESS_DENIED";
        case RegistrationState::EXPIRED_TOKEN: return "EXPIRED_TOKEN";
        case RegistrationState::ERROR: return "ERROR";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "ERROR";
}

// An address that normalize rejects makes construction fail, so serverUrl_ can serve as both store
// key and request base.
TarvelClient::TarvelClient(std::shared_ptr<DeviceStore> store, const std::string& serverUrl, bool ignoreSslTrust)
    : store_(std::move(store)), serverUrl_(ServerUrlNormalizer::normalize(serverUrl)), ignoreSslTrust_(ignoreSslTrust) {}

// Blankness is only tested; the text is returned untrimmed, exactly as received.
std::string TarvelClient::text(const nlohmann::json& node, const std::string& name) {
    auto t = json::presentText(node, name);
    if (!t || common::text::isBlank(*t)) throw IllegalStateException("Missing expected field: " + name);
    return *t;
}

// A blank first member counts as absent. When both are unusable, the error names only the second.
std::string TarvelClient::firstPresentText(const nlohmann::json& node, const std::string& first,
                                           const std::string& second) {
    auto t = json::presentText(node, first);
    if (t && !common::text::isBlank(*t)) return *t;
    return text(node, second);
}

TarvelClient::RegistrationStart TarvelClient::startRegistration(const std::string& clientId, const std::string& scope) {
    store_->initServer(serverUrl_);
    TarvelHttpClient http(serverUrl_, ignoreSslTrust_);
    nlohmann::json answer = http.deviceAuthorize(clientId, scope);
    RegistrationStart start;
    start.serverUrl = serverUrl_;
    start.deviceCode = text(answer, "device_code");
    start.userCode = text(answer, "user_code");
    start.verificationUri = firstPresentText(answer, "verification_uri_complete", "verification_uri");
    start.expiresIn = json::wholeNumber(answer, "expires_in", 600);
    return start;
}

TarvelClient::RegistrationResult TarvelClient::pollRegistration(const std::string& clientId,
                                                                const std::string& deviceCode,
                                                                const std::string& verificationUri,
                                                                const std::string& userCode, std::int32_t interval,
                                                                std::int32_t timeout, bool setAsDefault) {
    store_->initServer(serverUrl_);
    TarvelHttpClient http(serverUrl_, ignoreSslTrust_);
    // One key signs all polls of this call, because the issued token is bound to the key behind
    // the proof. It is stored only on success, so a later call starts with a new key.
    DpopSigner signer = DpopSigner::generate();
    // The timeout is at least 5 s and the pause at least 1 s, so zero or negative arguments cannot
    // cause a busy loop. Widening before the multiplication matters: 3,000,000 s is 3,000,000,000
    // ms, too much for 32 bits.
    const std::int64_t deadline = Clock::nowMillis() + static_cast<std::int64_t>(std::max<std::int32_t>(5, timeout)) * 1000;
    const std::int64_t pauseMillis = static_cast<std::int64_t>(std::max<std::int32_t>(1, interval)) * 1000;

    RegistrationResult result;
    result.serverUrl = serverUrl_;
    result.verificationUri = verificationUri;
    result.userCode = userCode;
    result.deviceCode = deviceCode;
    // Each exit goes through here. The token expiry, key id and default flag stay unset unless the
    // device was authorized.
    auto finish = [&](RegistrationState state, std::string message) {
        result.state = state;
        result.message = std::move(message);
        return result;
    };

    nlohmann::json answer;
    for (;;) {
        // The deadline is checked before the pause, not after it, so the last poll may fall later.
        // With timeout 5 and interval 4, and ignoring request time, polls happen at 4 s and 8 s,
        // and the check at 8 s ends the loop.
        if (Clock::nowMillis() >= deadline)
            return finish(RegistrationState::AUTHORIZATION_PENDING,
                          "Authorization still pending. Complete approval and poll again.");
        Clock::sleepMillis(pauseMillis);
        // A DPoP proof is meant for a single request, so each poll signs a new one. There is no
        // access token yet to tie it to.
        std::string proof = signer.createProof("POST", http.tokenEndpointUrl(), std::nullopt);
        answer = http.pollToken(clientId, deviceCode, proof);
        if (json::has(answer, "access_token")) break;
        std::string error = json::presentText(answer, "error").value_or("");
        if (error == "authorization_pending" || error == "slow_down") continue;
        if (error == "access_denied") return finish(RegistrationState::ACCESS_DENIED, "Authorization was denied by the user.");
        if (error == "expired_token")
            return finish(RegistrationState::EXPIRED_TOKEN, "Authorization code expired. Restart registration.");
        return finish(RegistrationState::ERROR,
                      "Unexpected registration error: " +
                          (common::text::isBlank(error) ? std::string("unknown") : common::text::escapeControls(error)));
    }

    // The answer is read completely before the key or credentials are written, so a missing access
    // token throws while the earlier pair is still in place.
    std::int64_t now = Clock::nowSeconds();
    // The lifetime is relative, so it is turned into an absolute time: now 1,000,000 plus 3,600
    // gives 1,003,600. A huge lifetime saturates instead of wrapping into the past.
    std::int64_t expiresAt = saturatingAdd(now, json::wholeNumber(answer, "expires_in", 86400));
    std::string accessToken = text(answer, "access_token");  // a null token is missing too
    std::optional<std::string> refreshToken = json::presentText(answer, "refresh_token");
    {
        // Key and credentials replace another run's as a pair, never one of each.
        auto lock = store_->lockServer(serverUrl_);
        store_->saveDpopPrivateKey(serverUrl_, signer.toPrivateKeyJwkJson());
        store_->saveCredentials(DeviceCredentials(serverUrl_, accessToken, refreshToken, expiresAt, signer.getKeyId()));
    }
    bool defaultSet = false;
    {
        // Checking for a default and setting it happen under one lock, so another run cannot set
        // one in between. The server lock is already released, so the two are not held together
        // here.
        auto lock = store_->lockDefaults();
        if (setAsDefault || !store_->getDefaultServer()) {
            store_->setDefaultServer(serverUrl_);
            defaultSet = true;
        }
    }
    result.accessTokenExpiresAt = expiresAt;
    result.keyId = signer.getKeyId();
    result.defaultServerSet = defaultSet;
    return finish(RegistrationState::AUTHORIZED, "Device authorized and credentials saved.");
}

std::pair<DpopSigner, std::string> TarvelClient::signerAndToken() {
    // Under the server's lock the key and the token come from the same registration.
    auto lock = store_->lockServer(serverUrl_);
    DpopSigner signer = store_->loadDpopSigner(serverUrl_);
    // The lock also covers a token refresh, and is released on return, before the caller sends its
    // own request.
    std::string accessToken = store_->getCurrentAccessToken(serverUrl_, signer, ignoreSslTrust_);
    return {std::move(signer), std::move(accessToken)};
}

std::string TarvelClient::requestCertificate(const std::optional<std::string>& principal,
                                             const std::optional<std::string>& serverFingerprint,
                                             const std::optional<std::string>& publicKey,
                                             const std::optional<std::string>& certificateType,
                                             const std::optional<std::string>& timezone) {
    auto [signer, accessToken] = signerAndToken();
    TarvelHttpClient http(serverUrl_, ignoreSslTrust_);
    std::string zone = timezone && !common::text::isBlank(*timezone) ? *timezone : common::datetime::systemTimeZoneId();
    std::string type = certificateType && !common::text::isBlank(*certificateType) ? *certificateType : "ED25519";
    // Method, URL and token must match what http.sign sends, or the server will refuse the proof.
    std::string proof = signer.createProof("POST", http.signEndpointUrl(), accessToken);
    nlohmann::json answer = http.sign(accessToken, proof, publicKey, principal, serverFingerprint, zone, type);
    std::string certificate = common::text::trim(json::presentText(answer, "certificate").value_or(""));
    if (!certificate.empty()) return certificate;
    // Statuses of 300 and above have already thrown inside sign, so this handles a lower status
    // whose body carries no certificate.
    std::string error = json::presentText(answer, "error").value_or("");
    throw IllegalStateException(common::text::isBlank(error) ? std::string("Certificate response missing certificate")
                                                             : common::text::escapeControls(error));
}

int TarvelClient::revokeDevice(const std::string& deviceId) {
    auto [signer, accessToken] = signerAndToken();
    TarvelHttpClient http(serverUrl_, ignoreSslTrust_);
    std::string proof = signer.createProof("DELETE", http.revokeDeviceUrl(deviceId), accessToken);
    return http.revokeDevice(deviceId, accessToken, proof);
}

}  // namespace quorlin::lib
