/*
 * Answers which server a command means and hands out an access token that is still good for it.
 * The storage calls are virtual, so the logic here works on whatever a concrete store returns. A
 * token request runs in a fixed order: lock the server, load its credentials, test the expiry, and
 * only then refresh with a proof made by the given signer and save the outcome. The hash and text
 * form of the credentials live here too.
 */
#include "lib/DeviceStore.h"

#include <functional>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "lib/Clock.h"
#include "lib/JsonFields.h"
#include "lib/ServerUrlNormalizer.h"
#include "lib/TarvelHttpClient.h"

namespace quorlin::lib {
using common::IllegalStateException;

namespace {
std::size_t hashOpt(const std::optional<std::string>& s) { return s ? std::hash<std::string>()(*s) : 0; }
}  // namespace

std::size_t DeviceCredentials::hashCode() const {
    std::size_t h = std::hash<std::string>()(serverUrl_);
    // An absent field hashes as 0. All five fields that equality compares are mixed in, so equal
    // credentials hash alike; a new field belongs in both.
    h = h * 31 + hashOpt(accessToken_);
    h = h * 31 + hashOpt(refreshToken_);
    h = h * 31 + std::hash<std::int64_t>()(accessTokenExpiresAt_);
    h = h * 31 + hashOpt(keyId_);
    return h;
}

std::string DeviceCredentials::toString() const {
    return "DeviceCredentials{serverUrl='" + serverUrl_ + "', keyId='" + keyId_.value_or("null") + "'}";
}

std::string DeviceStore::resolveServer(const std::optional<std::string>& server) {
    // A blank argument counts as none given and falls through to the stored default.
    if (server && !common::text::isBlank(*server)) return ServerUrlNormalizer::normalize(server);
    auto stored = getDefaultServer();
    if (!stored)
        throw IllegalStateException(
            "No server specified and no default server configured. Run 'tarvel init <server>' first.");
    return ServerUrlNormalizer::normalize(stored);
}

DpopSigner DeviceStore::loadDpopSigner(const std::string& server) {
    return DpopSigner::fromPrivateKeyJwk(loadDpopPrivateKey(server));
}

std::string DeviceStore::getCurrentAccessToken(const std::string& server, const DpopSigner& signer,
                                               bool ignoreSslTrust) {
    // Taken before the load, so a run that had to wait reads the tokens its predecessor saved. The
    // variable must live until the return.
    auto lock = lockServer(server);
    auto creds = loadCredentials(server);
    if (!creds) throw IllegalStateException("Not initialised for " + server + " \u2014 run 'tarvel init " + server + "' first");
    std::int64_t now = Clock::nowSeconds();
    // With now = 1000, an expiry of 1061 still passes (1001 > 1000), while 1060 triggers a
    // refresh.
    if (saturatingSub(creds->accessTokenExpiresAt(), 60) > now) return creds->accessToken().value_or("");
    if (!creds->refreshToken() || common::text::isBlank(*creds->refreshToken()))
        throw IllegalStateException("Access token expired and no refresh token available. Run 'tarvel init " + server +
                                    "' again.");
    TarvelHttpClient http(server, ignoreSslTrust);
    // The proof must name the same method and address as the request it accompanies. No access
    // token is bound to it.
    std::string proof = signer.createProof("POST", http.tokenEndpointUrl(), std::nullopt);
    nlohmann::json answer = http.refreshToken(*creds->refreshToken(), proof);
    // A JSON null is no token: a null access token is a failed refresh, a null refresh token
    // keeps the stored one.
    auto accessToken = json::presentText(answer, "access_token");
    if (!accessToken || common::text::isBlank(*accessToken))
        throw IllegalStateException("Token refresh failed: no access_token returned by server");
    std::optional<std::string> refresh = json::presentText(answer, "refresh_token");
    if (!refresh) refresh = creds->refreshToken();
    std::int64_t lifetime = 86400;
    // Without the member a day is assumed; an unreadable value counts as 0, so the next call
    // refreshes again.
    if (json::has(answer, "expires_in")) lifetime = json::asWholeNumber(answer.at("expires_in")).value_or(0);
    saveCredentials(DeviceCredentials(server, *accessToken, refresh, saturatingAdd(now, lifetime), creds->keyId()));
    return *accessToken;
}

}  // namespace quorlin::lib
