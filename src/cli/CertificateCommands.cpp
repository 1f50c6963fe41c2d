/*
 * Defines the loggers and entry points of three certificate commands, where a call throws
 * UnsupportedOperationException with the command's name in the text before it reads an option, so
 * no exit code is returned.
 */
#include "cli/CertificateCommands.h"

#include "common/util/Exceptions.h"

namespace tarvel {

const DiagnosticLogger IssueCommand::log("tarvel.IssueCommand");
const DiagnosticLogger SignCommand::log("tarvel.SignCommand");
const DiagnosticLogger AgentCommand::log("tarvel.AgentCommand");

int IssueCommand::call() {
    throw quorlin::common::UnsupportedOperationException("The issue command is not available yet");
}

int SignCommand::call() {
    throw quorlin::common::UnsupportedOperationException("The sign command is not available yet");
}

int AgentCommand::call() {
    throw quorlin::common::UnsupportedOperationException("The agent command is not available yet");
}

}  // namespace tarvel
