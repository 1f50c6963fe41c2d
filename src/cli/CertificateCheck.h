// What issue, sign and agent accept from the certificate server before anything is written,
// printed or handed to the agent: one line holding one OpenSSH user certificate that certifies
// the public key that was sent and is valid now.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/util/Exceptions.h"

namespace quorlin::common {
class OpenSshCertificate;
}

namespace tarvel {

// A certificate answer the command refuses; its message is the one line shown to the user.
QUORLIN_DECLARE_ERROR(CertificateRefusedException, quorlin::common::RuntimeException)

class CertificateCheck {
public:
    CertificateCheck() = delete;

    // How far the certificate's start of validity may lie ahead of this machine's clock.
    static constexpr std::int64_t CLOCK_SKEW_SECONDS = 300;

    // The certificate of the line, once it is one line without control characters, a user
    // certificate, for the key of publicKeyLine, and valid at now (seconds since 1970: valid-after
    // at most CLOCK_SKEW_SECONDS ahead, valid-before after now). CertificateRefusedException with
    // the reason otherwise; errors of decoding the certificate itself pass unchanged.
    static std::shared_ptr<quorlin::common::OpenSshCertificate> accept(const std::string& line,
                                                                       const std::string& publicKeyLine,
                                                                       std::int64_t now);
    // The same at the current time.
    static std::shared_ptr<quorlin::common::OpenSshCertificate> accept(const std::string& line,
                                                                       const std::string& publicKeyLine);
};

}  // namespace tarvel
