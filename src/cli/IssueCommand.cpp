#include "cli/IssueCommand.h"

#include <iostream>

#include "cli/CertificateRequest.h"
#include "cli/EphemeralKeyFiles.h"
#include "cli/EphemeralKeys.h"

namespace tarvel {

const DiagnosticLogger IssueCommand::log("tarvel.IssueCommand");

int IssueCommand::call() {
    log.debug("ENTER issue: connectionTarget={}", connectionTarget);
    CertificateRequest request(serverMixin, connectionTarget);
    const auto key = EphemeralKeys::generate(keyOptions);
    const auto certificate =
        request.obtain(key.publicKeyLine, key.type, keyOptions.timezone, CertificateRequest::OnFailure::RAISE);
    if (!certificate) return 1;
    const std::string privateKeyPath =
        EphemeralKeyFiles::writeEphemeralKeyFiles(key.pair, key.publicKeyLine, *certificate, key.type);
    if (puttyPpk) {
        const std::string ppkPath = privateKeyPath + ".ppk";
        EphemeralKeyFiles::writePuttyPpk(privateKeyPath, ppkPath);
        log.debug("Step 4: generated PuTTY private key at {}", ppkPath);
    }
    log.debug("Ephemeral key issued for server={} target={}", request.server(), connectionTarget);
    std::cout << privateKeyPath << std::endl;
    log.debug("EXIT issue: privateKeyPath={}", privateKeyPath);
    return 0;
}

}  // namespace tarvel
