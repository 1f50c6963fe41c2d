/*
 * Decides whether a server's answer may be used as the certificate for a key that was just sent.
 * The checks run from the form of the line to the kind of certificate, then the key it certifies,
 * then its validity period, and the first one that fails throws. Later checks rely on earlier
 * ones, since the casts and key comparison need a decoded certificate.
 */
#include "cli/CertificateCheck.h"

#include <chrono>

#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/util/DateTime.h"
#include "lib/Clock.h"

namespace tarvel {
namespace common = quorlin::common;

namespace {


bool hasControlCharacters(const std::string& line) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // count as control characters.
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The key of the public key that was sent (one OpenSSH line, or a public key file of another
// format that sign passes on as it is), or none when it holds no key this tool reads.
std::shared_ptr<common::SshPublicKey> keyOf(const std::string& sent) {
    // A failure here only means that the text is not in this format, so the same bytes go to the
    // file parser next.
    try {
        return common::SshKeyUtils::getPublicKey(sent);
    } catch (const std::exception&) {
    }
    try {
        return common::SshPublicKeyFileFactory::parse(std::vector<std::uint8_t>(sent.begin(), sent.end()))->toPublicKey();
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string localTime(std::int64_t seconds) {
    return common::datetime::localIsoDateTime(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

}  // namespace

std::shared_ptr<common::OpenSshCertificate> CertificateCheck::accept(const std::string& line,
                                                                     const std::string& publicKeyLine,
                                                                     std::int64_t now) {
    if (line.empty() || hasControlCharacters(line))
        throw CertificateRefusedException(std::string("Unexpected response: server did not return one certificate line"));
    // A plain public key decodes without error but fails the cast, which gives null and the
    // refusal below.
    auto certificate = std::dynamic_pointer_cast<common::OpenSshCertificate>(common::SshKeyUtils::getPublicKey(line));
    if (!certificate)
        throw CertificateRefusedException(std::string("Unexpected response: server did not return an SSH certificate"));
    if (!certificate->isUserCertificate())
        throw CertificateRefusedException(
            std::string("Unexpected response: server returned a host certificate, not a user certificate"));
    const auto sent = keyOf(publicKeyLine);
    const auto& certified = certificate->getCertifiedKey();
    // Comparing the encoded bytes ignores differences in the text around the keys, such as the
    // comment. A key that could not be read on either side counts as a mismatch.
    if (!sent || !certified || sent->getEncoded() != certified->getEncoded())
        throw CertificateRefusedException(
            std::string("Unexpected response: the certificate is not for the public key that was sent"));
    // The validity bounds are compared unsigned, so a certificate without an end, whose
    // valid-before has all 64 bits set, stays the latest time instead of turning into -1.
    const std::uint64_t validBefore = certificate->getValidBeforeRaw().unsignedValue();
    const std::uint64_t validAfter = certificate->getValidAfterRaw().unsignedValue();
    // A clock before 1970 counts as 0, because casting a negative number would make it huge and
    // everything would look expired.
    const std::uint64_t current = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // The end is exclusive: a valid-before equal to the current second is already expired.
    if (validBefore <= current)
        throw CertificateRefusedException(std::string("Error: received certificate is already expired"));
    // The first comparison keeps the unsigned subtraction from wrapping. At current 1000, a
    // valid-after of 1300 passes and 1301 is refused.
    if (validAfter > current && validAfter - current > static_cast<std::uint64_t>(CLOCK_SKEW_SECONDS))
        throw CertificateRefusedException("Error: received certificate is not valid yet (valid from " +
                                          (validAfter > 253402300799ULL ? std::string("the far future")
                                                                        : localTime(static_cast<std::int64_t>(validAfter))) +
                                          ")");
    return certificate;
}

std::shared_ptr<common::OpenSshCertificate> CertificateCheck::accept(const std::string& line,
                                                                     const std::string& publicKeyLine) {
    return accept(line, publicKeyLine, quorlin::lib::Clock::nowSeconds());
}

}  // namespace tarvel
