#pragma once

#include <cstdint>
#include <string>

#include "cli/Command.h"

namespace tarvel {

// tarvel init: registers this device with a server through the device authorization flow.
class InitCommand : public Command {
public:
    std::string serverUrl;
    bool setAsDefault = false;
    std::string clientId = "tarvel-cli";
    std::string scope = "signing";
    std::int32_t pollIntervalSeconds = 5;
    bool ignoreSslTrust = false;

    int call() override;

private:
    static const DiagnosticLogger log;
};

}  // namespace tarvel
