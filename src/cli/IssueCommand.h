#pragma once

#include <string>

#include "cli/Command.h"

namespace tarvel {

// tarvel issue: makes a key pair for one run, has the server certify it for the target's user
// and host key, and leaves private key, public key and certificate (and optionally a PuTTY key)
// as private temporary files. Prints only the private key's path on standard output.
class IssueCommand : public Command {
public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    EphemeralKeyMixin keyOptions;
    bool puttyPpk = false;

    int call() override;

private:
    static const DiagnosticLogger log;
};

}  // namespace tarvel
