// The certificate commands as the command tree declares them. Their behaviour is not built yet:
// each call fails with a clear error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/Command.h"

namespace tarvel {

class IssueCommand : public Command {
public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::optional<std::string> keyType;
    std::optional<std::int32_t> bitCount;
    std::optional<std::string> timezone;
    bool puttyPpk = false;
    int call() override;

private:
    static const DiagnosticLogger log;
};

class SignCommand : public Command {
public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::string publicKeyFile;
    std::optional<std::string> outputFile;
    std::optional<std::string> timezone;
    std::string certificateType = "ED25519";
    int call() override;

private:
    static const DiagnosticLogger log;
};

class AgentCommand : public Command {
public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::optional<std::string> keyType;
    std::optional<std::int32_t> bitCount;
    std::optional<std::string> timezone;
    int call() override;

private:
    static const DiagnosticLogger log;
};

}  // namespace tarvel
