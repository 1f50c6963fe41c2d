/*
 * Registers the device with a server and tells the user how it went. The normalized address keys
 * the whole run: the client is built for it, the store is read with it and the messages name it.
 * The client starts the authorization, the user is shown where to confirm it, and polling then
 * yields the final state. Refusals go to standard error with exit code 1, the rest of the dialogue
 * to the chosen stream.
 */
#include "cli/InitCommand.h"

#include <algorithm>
#include <iostream>

#include "cli/FilesystemDeviceStore.h"
#include "common/util/Text.h"
#include "lib/Clock.h"
#include "lib/ServerUrlNormalizer.h"
#include "lib/TarvelClient.h"

namespace tarvel {
using quorlin::lib::TarvelClient;
using State = TarvelClient::RegistrationState;

const DiagnosticLogger InitCommand::log("tarvel.InitCommand");

namespace {
void err(const std::string& line) { std::cerr << line << std::endl; }

std::string rule() {
    std::string r;
    for (int i = 0; i < 42; ++i) r += "\u2550";
    return r;
}
}  // namespace

int InitCommand::call() {
    log.debug("ENTER init: serverUrl={} setAsDefault={} ignoreSslTrust={}", serverUrl, setAsDefault, ignoreSslTrust);
    std::string url = quorlin::lib::ServerUrlNormalizer::normalize(serverUrl);
    auto store = FilesystemDeviceStore::defaultStore();
    TarvelClient client(store, url, ignoreSslTrust);
    log.debug("Step 1: starting device authorization");
    auto start = client.startRegistration(clientId, scope);
    // Flushes after each line, so the address is visible before polling starts to wait.
    auto out = [this](const std::string& line) { *dialogue << line << std::endl; };
    // An address that already carries the code is shown unchanged. Otherwise the code is appended:
    // ".../device" with code AB12 becomes ".../device?user_code=AB12".
    std::string shown = start.verificationUri.find("user_code=") != std::string::npos
                            ? start.verificationUri
                            : start.verificationUri + "?user_code=" + start.userCode;
    out("");
    out(rule());
    out("  Visit: " + quorlin::common::text::escapeControls(shown));  // the server's text
    out(rule());
    out("");
    out("Waiting for authorization (expires in " + std::to_string(start.expiresIn) + "s) ...");
    log.debug("Step 2: polling registration");
    // Polling gets at least 5 seconds, even if the server states zero or a negative lifetime.
    std::int64_t timeout = std::max<std::int64_t>(5, start.expiresIn);
    // The time-out is capped at INT32_MAX before the cast, which could otherwise change its value.
    auto result = client.pollRegistration(clientId, start.deviceCode, start.verificationUri, start.userCode,
                                          pollIntervalSeconds, static_cast<std::int32_t>(std::min<std::int64_t>(timeout, INT32_MAX)),
                                          setAsDefault);
    switch (result.state) {
        case State::ACCESS_DENIED:
            err("");
            err("Authorization was denied.");
            return 1;
        case State::EXPIRED_TOKEN:
            err("");
            err("Authorization code expired. Run 'tarvel init' again.");
            return 1;
        case State::AUTHORIZED: break;
        default:
            err("");
            err(result.message);
            return 1;
    }
    log.debug("Device authorized for server: {}", url);
    out("");
    out("Authorized!");
    // An absent flag counts as not set. A true flag without setAsDefault means the server became
    // the default without being asked for.
    if (result.defaultServerSet.value_or(false))
        out((setAsDefault ? "Default server set to: " : "Default server auto-configured: ") + url);
    std::int64_t remaining = 0;
    // Without an expiry time the remainder stays 0, and a time in the past is raised to 0.
    if (result.accessTokenExpiresAt) remaining = std::max<std::int64_t>(0, quorlin::lib::saturatingSub(*result.accessTokenExpiresAt, quorlin::lib::Clock::nowSeconds()));
    if (remaining < 1) remaining = 0;
    // Read back from the store, so the refresh token line reflects what was saved.
    auto creds = store->loadCredentials(url);
    out("Credentials saved for " + url);
    // Whole hours, rounded down: 5400 seconds show as 1, 3599 as 0.
    out("Access token valid for " + std::to_string(remaining / 3600) + " hours.");
    if (creds && creds->refreshToken()) out("Refresh token saved (automatic renewal enabled).");
    log.debug("EXIT init: success");
    return 0;
}

}  // namespace tarvel
