#include "cli/CertificateRequest.h"

#include <iostream>
#include <new>

#include "cli/CliReauthSupport.h"
#include "cli/FilesystemDeviceStore.h"
#include "common/util/DateTime.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace tarvel {
namespace common = quorlin::common;

namespace {

const DiagnosticLogger log("tarvel.CertificateRequest");

std::string request(quorlin::lib::TarvelClient& client, const CertificateRequest::Arguments& a) {
    return client.requestCertificate(a.principal, a.serverFingerprint, a.publicKey, a.certificateType, a.timezone);
}

// The failure's message as the user sees it; it may carry the server's text.
std::string messageOf(const std::exception_ptr& error) {
    return common::text::escapeControls(common::errorMessage(error).value_or("null"));
}

// Ends the step for a failed request or retry: raised, or reported with exit code 1 (nothing
// returned).
std::optional<std::string> fail(CertificateRequest::OnFailure onFailure, const std::string& server, bool retry,
                                const std::exception_ptr& error) {
    const std::string message = messageOf(error);
    const std::string prefix =
        retry ? "Certificate request failed after re-authentication: " : "Certificate request failed: ";
    if (onFailure == CertificateRequest::OnFailure::RAISE) {
        log.warn(retry ? "Certificate request failed after re-auth for server={}" : "Certificate request failed for server={}",
                 server);
        throw common::IllegalStateException(prefix + message, error);
    }
    log.warn(retry ? "Certificate request failed after re-auth: {}" : "Certificate request failed: {}", message);
    std::cerr << prefix << message << std::endl;
    return std::nullopt;
}

}  // namespace

CertificateRequest::CertificateRequest(const ServerMixin& serverMixin, const std::string& connectionTarget)
    : store_(FilesystemDeviceStore::defaultStore()),
      server_(store_->resolveServer(serverMixin.server)),
      ignoreSslTrust_(serverMixin.ignoreSslTrust) {
    log.debug("Step 1: resolved server={}", server_);
    target_ = SshHostKeyResolver::resolve(connectionTarget);
    log.debug("Step 1: principal={} fingerprint={}", target_.principal, target_.serverFingerprint);
}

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
    std::exception_ptr first;
    try {
        return request(client, arguments);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        first = std::current_exception();
    }
    if (!CliReauthSupport::isRefreshTokenExpired(first)) return fail(onFailure, server, false, first);
    log.info("Refresh token expired for server={}, starting automatic re-auth", server);
    std::cerr << "Device authorization has expired. Refresh your login with " << server << std::endl;
    if (!CliReauthSupport::runInitForServer(server, ignoreSslTrust)) return std::nullopt;
    try {
        return request(client, arguments);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return fail(onFailure, server, true, std::current_exception());
    }
}

std::string CertificateRequest::timezoneOrDefault(const std::optional<std::string>& option) {
    if (option && !common::text::isBlank(*option)) return *option;
    return common::datetime::systemTimeZoneId();
}

}  // namespace tarvel
