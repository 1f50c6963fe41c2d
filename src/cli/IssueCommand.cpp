#include "cli/IssueCommand.h"

#include <csignal>
#include <iostream>

#include "cli/CertificateCheck.h"
#include "cli/CertificateRequest.h"
#include "cli/EphemeralKeyFiles.h"
#include "cli/EphemeralKeys.h"
#include "cli/ResultOutput.h"
#include "common/util/Exceptions.h"

namespace tarvel {
namespace common = quorlin::common;

const DiagnosticLogger IssueCommand::log("tarvel.IssueCommand");

int IssueCommand::call() {
    log.debug("ENTER issue: connectionTarget={}", connectionTarget);
    // Local checks first: a failure after the request would leave an issued certificate unused.
    EphemeralKeys::checkOptions(keyOptions);
    CertificateRequest request(serverMixin, connectionTarget);
    EphemeralKeyFiles::checkTemporaryDirectory();
    request.probe();
    auto key = EphemeralKeys::generate(keyOptions);
    const auto certificate =
        request.obtain(key.publicKeyLine, key.type, keyOptions.timezone, CertificateRequest::OnFailure::RAISE);
    if (!certificate) return 1;
    try {
        CertificateCheck::accept(*certificate, key.publicKeyLine);
    } catch (const CertificateRefusedException& refused) {
        std::cerr << refused.getMessage().value_or("") << std::endl;
        return 1;
    }
    const std::string privateKeyPath =
        EphemeralKeyFiles::writeEphemeralKeyFiles(key.pair, key.publicKeyLine, *certificate, key.type);
    // Written: the key's memory is wiped as it goes.
    key.pair.setPrivateKey(nullptr);
    if (puttyPpk) {
        const std::string ppkPath = privateKeyPath + ".ppk";
        try {
            EphemeralKeyFiles::writePuttyPpk(privateKeyPath, ppkPath);
        } catch (const EphemeralKeyFiles::Interrupted& interrupted) {
            // Stopped before the path was printed: nothing of the run is left, and the process
            // ends by the signal as it would have without the PuTTY step.
            EphemeralKeyFiles::removeKeyFiles(privateKeyPath);
            std::cerr.flush();
            std::signal(interrupted.signal(), SIG_DFL);
            std::raise(interrupted.signal());
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // The key files are usable without the PuTTY key: the user learns where they are.
            throw common::IllegalStateException("The PuTTY key was not written; the key files are: " + privateKeyPath +
                                                    ", " + privateKeyPath + ".pub, " + privateKeyPath + "-cert.pub",
                                                std::current_exception());
        }
        log.debug("Step 4: generated PuTTY private key at {}", ppkPath);
    }
    log.debug("Ephemeral key issued for server={} target={}", request.server(), connectionTarget);
    try {
        ResultOutput::printLine(privateKeyPath);
    } catch (...) {
        // Nobody learns the path: the files would only be a private key left behind.
        EphemeralKeyFiles::removeKeyFiles(privateKeyPath);
        throw;
    }
    log.debug("EXIT issue: privateKeyPath={}", privateKeyPath);
    return 0;
}

}  // namespace tarvel
