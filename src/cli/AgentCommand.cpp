#include "cli/AgentCommand.h"

#include <iostream>
#include <limits>

#include "agent/client/SshAgentClient.h"
#include "cli/CertificateRequest.h"
#include "cli/EphemeralKeys.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SshKeyUtils.h"
#include "lib/Clock.h"

namespace tarvel {
namespace common = quorlin::common;

const DiagnosticLogger AgentCommand::log("tarvel.AgentCommand");

std::int64_t AgentCommand::remainingSeconds(const common::OpenSshCertificate& certificate, std::int64_t now) {
    return quorlin::lib::saturatingSub(certificate.getValidBeforeMillis() / 1000, now);
}

std::optional<std::uint32_t> AgentCommand::agentLifetime(std::int64_t remainingSeconds) {
    if (remainingSeconds > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(remainingSeconds);
}

int AgentCommand::call() {
    log.debug("ENTER agent: connectionTarget={}", connectionTarget);
    CertificateRequest request(serverMixin, connectionTarget);
    const auto key = EphemeralKeys::generate(keyOptions);
    const auto line =
        request.obtain(key.publicKeyLine, key.type, keyOptions.timezone, CertificateRequest::OnFailure::REPORT);
    if (!line) return 1;
    log.debug("Step 3: certificate received");
    log.debug("Step 4: parsing certificate for expiry time");
    auto certificate = std::dynamic_pointer_cast<common::OpenSshCertificate>(common::SshKeyUtils::getPublicKey(*line));
    if (!certificate) {
        log.warn("Server returned a non-certificate public key");
        std::cerr << "Unexpected response: server did not return an SSH certificate" << std::endl;
        return 1;
    }
    const std::int64_t remaining = remainingSeconds(*certificate, quorlin::lib::Clock::nowSeconds());
    if (remaining < 1) {
        log.warn("Certificate has already expired: validBefore={}", certificate->getValidBeforeMillis());
        std::cerr << "Error: received certificate is already expired" << std::endl;
        return 1;
    }
    const auto lifetime = agentLifetime(remaining);
    log.debug("Step 4: certificate valid for {}s (expires {})", remaining, certificate->getValidBeforeMillis());
    log.debug("Step 5: connecting to local SSH agent");
    const std::string comment = request.target().principal + "@tarvel";
    auto agent = quorlin::agent::SshAgentClient::connectOpenSSHAgent("tarvel");
    try {
        agent->addKeyWithCertificate(key.pair, certificate, comment, lifetime);
    } catch (...) {
        agent->close();
        throw;
    }
    agent->close();
    std::cout << "Identity added to ssh-agent: " << comment
              << (lifetime ? " (valid for " + std::to_string(*lifetime) + " seconds)" : std::string(" (valid without end)"))
              << std::endl;
    return 0;
}

}  // namespace tarvel
