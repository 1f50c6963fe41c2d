/*
 * Picks the class of a certificate extension by comparing its name with the known ones. The
 * comparison is exact, so "Permit-pty" is not the flag "permit-pty" and becomes a default
 * extension that keeps its name and data.
 */
#include "common/publickey/CertificateExtension.h"

namespace quorlin::common {

std::shared_ptr<CertificateExtension> CertificateExtension::createKnownExtension(
    const std::string& name, const std::vector<std::uint8_t>& data) {
    static const char* const flags[] = {NO_PRESENCE_REQUIRED, PERMIT_X11_FORWARDING, PERMIT_AGENT_FORWARDING,
                                        PERMIT_PORT_FORWARDING, PERMIT_PTY, PERMIT_USER_RC};
    for (const char* f : flags)
        if (name == f) return std::make_shared<NamedCertificateExtension>(name);
    if (name == FORCE_COMMAND || name == SOURCE_ADDRESS) return std::make_shared<StringCertificateExtension>(name, data);
    return std::make_shared<DefaultCertificateExtension>(name, data);
}

}  // namespace quorlin::common
