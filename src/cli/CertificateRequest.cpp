/*
 * Obtains a certificate line from the server and turns failures into text a user can read. An
 * object is used in order: the constructor settles server and target form, probe fills in the
 * target, and obtain builds the arguments and passes them to send. The static send holds the retry
 * logic and needs no object. Failures pass through fail, which words them with describe and then
 * either throws or prints.
 */
#include "cli/CertificateRequest.h"

#include <iostream>
#include <new>

#include "cli/CliReauthSupport.h"
#include "cli/FilesystemDeviceStore.h"
#include "common/util/DateTime.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "lib/TarvelHttpClient.h"

namespace tarvel {
namespace common = quorlin::common;

namespace {

const DiagnosticLogger log("tarvel.CertificateRequest");

std::string request(quorlin::lib::TarvelClient& client, const CertificateRequest::Arguments& a) {
    return client.requestCertificate(a.principal, a.serverFingerprint, a.publicKey, a.certificateType, a.timezone);
}

// The first server answer of an error status in the chain, if any.
const quorlin::lib::TarvelHttpClient::TarvelApiException* apiErrorOf(const std::exception_ptr& error) {
    int depth = 0;
    // The depth limit ends the walk even if a chain of causes is very long or loops back on
    // itself.
    for (std::exception_ptr e = error; e && depth < 100; e = common::errorCause(e), ++depth) {
        try {
            std::rethrow_exception(e);
        } catch (const quorlin::lib::TarvelHttpClient::TarvelApiException& api) {
            return &api;  // the object lives as long as the exception_ptr that holds it
        } catch (...) {
        }
    }
    return nullptr;
}

}  // namespace

// Shortens a body for display. The title of an HTML page goes through this method again, so it
// gets the same length limit and treatment of control characters; the recursion ends because a
// title is shorter than the page that holds it.
std::string CertificateRequest::shortBody(const std::string& body) {
    const std::string trimmed = common::text::trim(body);
    // Only the first 4096 bytes are searched for tags. The offsets found in this copy are used on
    // trimmed, so lowering the case must not change the length.
    const std::string lower = common::text::toLowerAscii(trimmed.substr(0, 4096));
    if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0 || lower.find("<html") != std::string::npos) {
        std::string page = "an HTML page";
        const auto open = lower.find("<title>");
        // Stays npos when there is no opening tag, so one test below covers a missing start and a
        // missing end.
        const auto close = open == std::string::npos ? open : lower.find("</title>", open);
        if (close != std::string::npos) {
            // The 7 is the length of "<title>". For "<title>Bad Gateway</title>" at offset 0,
            // close is 18 and the 11 bytes from 7 on are taken.
            std::string title = common::text::trim(trimmed.substr(open + 7, close - open - 7));
            if (!title.empty()) page += " titled \"" + shortBody(title) + "\"";
        }
        return page;
    }
    return common::text::peerText(trimmed, MAX_BODY_SHOWN);
}

std::string CertificateRequest::describe(const std::exception_ptr& error, const std::string& server) {
    const auto* api = apiErrorOf(error);
    // An error without a server answer in its chain has no status or body to work with, so its own
    // message is shown.
    if (!api) return common::text::escapeControls(common::errorMessage(error).value_or("null"));
    const std::string message = api->getMessage().value_or("");
    // "Server returned <status> for <operation>: <body>"
    const auto colon = message.find(": ");
    // Keeps the part before the first ": ", so the full body in the message is dropped and the
    // shortened one can take its place.
    const std::string head = colon == std::string::npos ? message : message.substr(0, colon);
    const int status = api->statusCode();
    // Returns before the body is looked at, since the address to check is more useful here than
    // the redirect's content.
    if (status >= 300 && status < 400)
        return head + ": a redirect, which is not followed; check the server address " + server;
    std::string shown = head + ": " + (api->responseBody() ? shortBody(*api->responseBody()) : std::string("null"));
    const std::string body = common::text::toLowerAscii(api->responseBody().value_or(""));
    // The hint needs all of these together: status 400, invalid_grant, a failure of the
    // refresh_token operation, and no expiry text. An expired token is left out because send
    // answers that case by running init itself.
    if (status == 400 && body.find("invalid_grant") != std::string::npos &&
        message.find(" for refresh_token:") != std::string::npos && !CliReauthSupport::isRefreshTokenExpired(error))
        shown += " (the server no longer knows this device: run 'tarvel init " + server + "')";
    return shown;
}

namespace {

// Ends the step for a failed request or retry: raised, or reported with exit code 1 (nothing
// returned).
std::optional<std::string> fail(CertificateRequest::OnFailure onFailure, const std::string& server, bool retry,
                                const std::exception_ptr& error) {
    const std::string message = CertificateRequest::describe(error, server);
    const std::string prefix =
        retry ? "Certificate request failed after re-authentication: " : "Certificate request failed: ";
    if (onFailure == CertificateRequest::OnFailure::RAISE) {
        log.warn(retry ? "Certificate request failed after re-auth for server={}" : "Certificate request failed for server={}",
                 server);
        // The original error goes along as the cause, so the chain can still be searched by type.
        throw common::IllegalStateException(prefix + message, error);
    }
    log.warn(retry ? "Certificate request failed after re-auth: {}" : "Certificate request failed: {}", message);
    std::cerr << prefix << message << std::endl;
    // An empty result tells the caller that the message is already printed and only the exit code
    // is left to return.
    return std::nullopt;
}

}  // namespace

// Members are initialised in the order of their declaration, and server_ is resolved through
// store_, so store_ must stay declared first. No target is probed here; target_ stays at its
// default until probe runs.
CertificateRequest::CertificateRequest(const ServerMixin& serverMixin, const std::string& connectionTarget)
    : store_(FilesystemDeviceStore::defaultStore()),
      server_(store_->resolveServer(serverMixin.server)),
      ignoreSslTrust_(serverMixin.ignoreSslTrust),
      connectionTarget_(connectionTarget) {
    log.debug("Step 1: resolved server={}", server_);
    SshHostKeyResolver::parseTarget(connectionTarget_);  // a malformed target fails before any connection
}

void CertificateRequest::probe() {
    target_ = SshHostKeyResolver::resolve(connectionTarget_);
    log.debug("Step 1: principal={} fingerprint={}", target_.principal, target_.serverFingerprint);
}

// Call probe first, as the principal and fingerprint sent are those it stored in target_.
std::optional<std::string> CertificateRequest::obtain(const std::string& publicKey, const std::string& certificateType,
                                                      const std::optional<std::string>& timezone, OnFailure onFailure) {
    quorlin::lib::TarvelClient client(store_, server_, ignoreSslTrust_);
    log.debug("Step 3: requesting certificate for {}", server_);
    return send(client, server_, ignoreSslTrust_,
                {target_.principal, target_.serverFingerprint, publicKey, certificateType, timezoneOrDefault(timezone)},
                onFailure);
}

std::optional<std::string> CertificateRequest::send(quorlin::lib::TarvelClient& client, const std::string& server,
                                                    bool ignoreSslTrust, const Arguments& arguments,
                                                    OnFailure onFailure) {
    // The error is kept and handled after the catch block has ended, so the init dialogue does not
    // run inside an exception handler.
    std::exception_ptr first;
    try {
        return request(client, arguments);
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on as it is, not reported as a failed request or
        // followed by a retry.
        throw;
    } catch (...) {
        first = std::current_exception();
    }
    // Only an expired refresh token leads to a second attempt; other failures end here.
    if (!CliReauthSupport::isRefreshTokenExpired(first)) return fail(onFailure, server, false, first);
    log.info("Refresh token expired for server={}, starting automatic re-auth", server);
    std::cerr << "Device authorization has expired. Refresh your login with " << server << std::endl;
    // A login that does not succeed gives an empty result under RAISE as well, without an
    // exception from this method.
    if (!CliReauthSupport::runInitForServer(server, ignoreSslTrust)) return std::nullopt;
    try {
        return request(client, arguments);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // A second expiry also lands here and is reported, so init runs at most once per call.
        return fail(onFailure, server, true, std::current_exception());
    }
}

std::string CertificateRequest::timezoneOrDefault(const std::optional<std::string>& option) {
    if (option && !common::text::isBlank(*option)) return *option;
    return common::datetime::systemTimeZoneId();
}

}  // namespace tarvel
