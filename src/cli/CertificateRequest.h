// The certificate request of issue, sign and agent. It resolves the server and probes the target
// (the first steps of every certificate command), then sends one request to the certificate
// server and, when the server says that the device's refresh token has expired, runs the init
// dialogue for that server once and sends one more request with the same arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/Command.h"
#include "cli/SshHostKeyResolver.h"
#include "lib/TarvelClient.h"

namespace tarvel {

class CertificateRequest {
public:
    // How a failed request ends the command: raised as an error for the error report (issue),
    // or one line on standard error and exit code 1 (sign, agent).
    enum class OnFailure { RAISE, REPORT };

    struct Arguments {
        std::string principal;
        std::string serverFingerprint;
        std::string publicKey;
        std::string certificateType;
        std::string timezone;
    };

    // Opens the device store, resolves the server (--server or the default) and checks the
    // target's form; the errors of each step pass unchanged.
    CertificateRequest(const ServerMixin& serverMixin, const std::string& connectionTarget);
    // Probes the target for its user and host-key fingerprint (its errors pass unchanged).
    void probe();

    const std::string& server() const { return server_; }
    const SshHostKeyResolver::ConnectionInfo& target() const { return target_; }

    // The certificate of the public key for the probed target, with the time zone of the option
    // (the system's when it is absent or blank): see send.
    std::optional<std::string> obtain(const std::string& publicKey, const std::string& certificateType,
                                      const std::optional<std::string>& timezone, OnFailure onFailure);

    // The certificate line as the server client returns it, or nothing when the command is to
    // end with exit code 1 (the reason has been printed). With RAISE a failed request or retry
    // raises IllegalStateException "Certificate request failed: <message>" or "Certificate
    // request failed after re-authentication: <message>" with the failure as its cause.
    static std::optional<std::string> send(quorlin::lib::TarvelClient& client, const std::string& server,
                                           bool ignoreSslTrust, const Arguments& arguments, OnFailure onFailure);

    // The longest part of a server's error body that a message shows.
    static constexpr std::size_t MAX_BODY_SHOWN = 200;
    // A failed request as the user reads it: the message, or for an error status of the server
    // "Server returned <status> for <operation>: " with the body cut to MAX_BODY_SHOWN bytes (an
    // HTML page named as such), a redirect named as one, and for a refresh token the server
    // refuses (other than expired) the hint to run tarvel init for the server. Control
    // characters are escaped.
    static std::string describe(const std::exception_ptr& error, const std::string& server);
    static std::string shortBody(const std::string& body);

    // The --timezone value when it is given and not blank, else the system's time-zone id.
    static std::string timezoneOrDefault(const std::optional<std::string>& option);

private:
    std::shared_ptr<quorlin::lib::DeviceStore> store_;
    std::string server_;
    bool ignoreSslTrust_;
    std::string connectionTarget_;
    SshHostKeyResolver::ConnectionInfo target_;
};

}  // namespace tarvel
