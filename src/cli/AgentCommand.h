#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/Command.h"

namespace quorlin::common {
class OpenSshCertificate;
}

namespace tarvel {

// tarvel agent: makes a key pair for one run, has the server certify it, and hands key and
// certificate to the running ssh-agent, which forgets them when the certificate expires.
// Nothing is written to disk.
class AgentCommand : public Command {
public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    EphemeralKeyMixin keyOptions;

    int call() override;

    // Whole seconds from now (seconds since 1970) to the certificate's end of validity; for a
    // certificate valid for ever, a number beyond what the agent's lifetime can hold.
    static std::int64_t remainingSeconds(const quorlin::common::OpenSshCertificate& certificate, std::int64_t now);
    // The agent's lifetime for that many seconds (at least 1): none when it does not fit the
    // agent's 32-bit lifetime, so that the key lives as long as the certificate.
    static std::optional<std::uint32_t> agentLifetime(std::int64_t remainingSeconds);

private:
    static const DiagnosticLogger log;
};

}  // namespace tarvel
