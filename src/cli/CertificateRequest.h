// The certificate request of issue, sign and agent: one request to the certificate server and,
// when the server says that the device's refresh token has expired, one run of the init dialogue
// for that server followed by one more request with the same arguments.
#pragma once

#include <optional>
#include <string>

#include "lib/TarvelClient.h"

namespace tarvel {

class CertificateRequest {
public:
    CertificateRequest() = delete;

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

    // The certificate line as the server client returns it, or nothing when the command is to
    // end with exit code 1 (the reason has been printed). With RAISE a failed request or retry
    // raises IllegalStateException "Certificate request failed: <message>" or "Certificate
    // request failed after re-authentication: <message>" with the failure as its cause.
    static std::optional<std::string> obtain(quorlin::lib::TarvelClient& client, const std::string& server,
                                             bool ignoreSslTrust, const Arguments& arguments, OnFailure onFailure);

    // The --timezone value when it is given and not blank, else the system's time-zone id.
    static std::string timezoneOrDefault(const std::optional<std::string>& option);
};

}  // namespace tarvel
