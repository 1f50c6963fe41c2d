#pragma once

#include <cstdint>
#include <iostream>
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
    // Where the dialogue goes (the address to visit, the wait, the outcome): standard output for
    // tarvel init, standard error when a certificate command re-registers, whose standard output
    // holds only its result.
    std::ostream* dialogue = &std::cout;

    int call() override;

private:
    static const DiagnosticLogger log;
};

}  // namespace tarvel
