#pragma once

#include <string>

#include "cli/Command.h"
#include "lib/DeviceStore.h"

namespace tarvel {

// tarvel devices: the stored registrations (list) and revocation on the server (revoke).
class DevicesCommand : public Command {
public:
    int call() override;

    class ListCommand : public Command {
    public:
        ServerMixin serverMixin;
        int call() override;
        static std::string tokenStatus(const quorlin::lib::DeviceCredentials& credentials);
    };

    class RevokeCommand : public Command {
    public:
        ServerMixin serverMixin;
        std::string deviceId;
        int call() override;
    };
};

}  // namespace tarvel
