#include "cli/AgentCommand.h"

#include <cstdlib>
#include <iostream>
#include <limits>

#include "agent/client/SshAgentClient.h"
#include "agent/provider/ChannelClient.h"
#include "cli/CertificateCheck.h"
#include "cli/CertificateRequest.h"
#include "cli/EphemeralKeys.h"
#include "cli/ResultOutput.h"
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

namespace {

// The agent as the messages name it: its socket and where that came from.
std::string agentName() {
    const char* socket = std::getenv("SSH_AUTH_SOCK");
    return std::string("the SSH agent at ") + (socket ? socket : "") + " (SSH_AUTH_SOCK)";
}

// The error for a failed step with the agent: what failed, naming the agent, with the cause; an
// agent that stopped answering is said to be one.
common::IllegalStateException agentError(const std::string& what, const std::exception_ptr& cause) {
    bool timedOut = false;
    int depth = 0;
    for (std::exception_ptr e = cause; e && depth < 100 && !timedOut; e = common::errorCause(e), ++depth) {
        try {
            std::rethrow_exception(e);
        } catch (const common::SocketTimeoutException&) {
            timedOut = true;
        } catch (...) {
        }
    }
    return common::IllegalStateException(
        what + agentName() +
            (timedOut ? ": it did not answer within " + std::to_string(quorlin::agent::AGENT_IO_TIMEOUT_MS / 1000) + " s"
                      : std::string()),
        cause);
}

// Connects to the agent that SSH_AUTH_SOCK names; the connection lists the agent's keys, so an
// agent that does not answer is found here.
std::unique_ptr<quorlin::agent::SshAgentClient> connectAgent() {
    const char* socket = std::getenv("SSH_AUTH_SOCK");
    if (!socket || !*socket)
        throw common::IllegalStateException(
            std::string("No SSH agent to load the key into: SSH_AUTH_SOCK is not set (start one with eval \"$(ssh-agent)\")"));
    try {
        return quorlin::agent::SshAgentClient::connectOpenSSHAgent("tarvel");
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw agentError("Cannot use ", std::current_exception());
    }
}

}  // namespace

int AgentCommand::call() {
    log.debug("ENTER agent: connectionTarget={}", connectionTarget);
    // Local checks first: a failure after the request would leave an issued certificate unused.
    EphemeralKeys::checkOptions(keyOptions);
    CertificateRequest request(serverMixin, connectionTarget);
    auto agent = connectAgent();
    request.probe();
    auto key = EphemeralKeys::generate(keyOptions);
    const auto line =
        request.obtain(key.publicKeyLine, key.type, keyOptions.timezone, CertificateRequest::OnFailure::REPORT);
    if (!line) return 1;
    log.debug("Step 3: certificate received");
    log.debug("Step 4: parsing certificate for expiry time");
    std::shared_ptr<common::OpenSshCertificate> certificate;
    try {
        certificate = CertificateCheck::accept(*line, key.publicKeyLine);
    } catch (const CertificateRefusedException& refused) {
        log.warn("Certificate refused: {}", refused.getMessage().value_or(""));
        std::cerr << refused.getMessage().value_or("") << std::endl;
        return 1;
    }
    const std::int64_t remaining = remainingSeconds(*certificate, quorlin::lib::Clock::nowSeconds());
    const auto lifetime = agentLifetime(remaining);
    log.debug("Step 4: certificate valid for {}s (expires {})", remaining, certificate->getValidBeforeMillis());
    log.debug("Step 5: connecting to local SSH agent");
    const std::string comment = request.target().principal + "@tarvel";
    try {
        agent->addKeyWithCertificate(key.pair, certificate, comment, lifetime);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        const auto error = std::current_exception();
        common::swallowErrors("AgentCommand", [&] { agent->close(); });
        throw agentError("The key was not added to ", error);
    }
    // Added: the key's memory is wiped as it goes.
    key.pair.setPrivateKey(nullptr);
    agent->close();
    ResultOutput::printLine("Identity added to ssh-agent: " + comment +
                            (lifetime ? " (valid for " + std::to_string(*lifetime) + " seconds)"
                                      : std::string(" (valid without end)")));
    return 0;
}

}  // namespace tarvel
