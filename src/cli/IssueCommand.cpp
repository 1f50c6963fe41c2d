#include "cli/IssueCommand.h"

#include <iostream>

#include "cli/CertificateRequest.h"
#include "cli/EphemeralKeyFiles.h"
#include "cli/EphemeralKeys.h"
#include "cli/FilesystemDeviceStore.h"
#include "cli/SshHostKeyResolver.h"
#include "lib/TarvelClient.h"

namespace tarvel {

const DiagnosticLogger IssueCommand::log("tarvel.IssueCommand");

int IssueCommand::call() {
    log.debug("ENTER issue: connectionTarget={}", connectionTarget);
    auto store = FilesystemDeviceStore::defaultStore();
    const std::string server = store->resolveServer(serverMixin.server);
    log.debug("Step 1: resolved server={}", server);
    const auto info = SshHostKeyResolver::resolve(connectionTarget);
    log.debug("Step 1: principal={} fingerprint={}", info.principal, info.serverFingerprint);
    const std::string keyType = EphemeralKeys::normalizeType(keyOptions.keyType, keyOptions.bitCount);
    log.debug("Step 2: generating ephemeral {} keypair", keyType);
    const auto pair = EphemeralKeys::generateKeyPair(keyType, keyOptions.bitCount);
    const std::string publicKey = EphemeralKeys::publicKeyLine(pair);
    quorlin::lib::TarvelClient client(store, server, serverMixin.ignoreSslTrust);
    const std::string zone = CertificateRequest::timezoneOrDefault(keyOptions.timezone);
    log.debug("Step 3: requesting certificate for {}", server);
    const auto certificate =
        CertificateRequest::obtain(client, server, serverMixin.ignoreSslTrust,
                                   {info.principal, info.serverFingerprint, publicKey, keyType, zone},
                                   CertificateRequest::OnFailure::RAISE);
    if (!certificate) return 1;
    const std::string privateKeyPath = EphemeralKeyFiles::writeEphemeralKeyFiles(pair, publicKey, *certificate, keyType);
    if (puttyPpk) {
        const std::string ppkPath = privateKeyPath + ".ppk";
        EphemeralKeyFiles::writePuttyPpk(privateKeyPath, ppkPath);
        log.debug("Step 4: generated PuTTY private key at {}", ppkPath);
    }
    log.debug("Ephemeral key issued for server={} target={}", server, connectionTarget);
    std::cout << privateKeyPath << std::endl;
    log.debug("EXIT issue: privateKeyPath={}", privateKeyPath);
    return 0;
}

}  // namespace tarvel
