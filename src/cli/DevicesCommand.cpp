/*
 * Reports the stored registrations and asks a server to revoke a device. Each subcommand opens the
 * default store for itself; listing works from the store and the clock, while revoking also builds
 * a client on that store and judges the HTTP status it gets back. Results go to standard output
 * with exit code 0, refusals to standard error with 1.
 */
#include "cli/DevicesCommand.h"

#include <iostream>

#include "cli/FilesystemDeviceStore.h"
#include "common/util/Text.h"
#include "lib/Clock.h"
#include "lib/TarvelClient.h"

namespace tarvel {

int DevicesCommand::call() {
    std::cerr << "Use: tarvel devices list | revoke <id>" << std::endl;
    return 1;
}

int DevicesCommand::ListCommand::call() {
    auto store = FilesystemDeviceStore::defaultStore();
    auto defaultServer = store->getDefaultServer();
    std::vector<std::string> servers;
    // A blank server option counts as absent and leads to the full list instead of being resolved.
    if (serverMixin.server && !quorlin::common::text::isBlank(*serverMixin.server)) {
        servers.push_back(store->resolveServer(serverMixin.server));
    } else {
        servers = store->listServers();
        if (servers.empty()) {
            std::cerr << "No servers registered \u2014 run 'tarvel init <server-url>' first" << std::endl;
            return 1;
        }
    }
    bool first = true;
    for (const auto& s : servers) {
        if (!first) std::cout << "\n";
        first = false;
        std::cout << "Server:      " << s << (defaultServer && *defaultServer == s ? " [default]" : "") << "\n";
        auto creds = store->loadCredentials(s);
        // A listed server without credentials is reported and skipped, so the remaining servers
        // still appear.
        if (!creds) {
            std::cout << "Status:      not initialized\n";
            continue;
        }
        std::cout << "Key ID:      " << creds->keyId().value_or("\u2014") << "\n";
        std::cout << "Token:       " << tokenStatus(*creds) << "\n";
        std::cout << "Manage:      " << s << "/devices\n";
    }
    std::cout.flush();
    return 0;
}

std::string DevicesCommand::ListCommand::tokenStatus(const quorlin::lib::DeviceCredentials& c) {
    std::int64_t now = quorlin::lib::Clock::nowSeconds();
    if (!c.accessToken()) return "no token";
    // The saturating subtraction keeps an extreme expiry time from wrapping round.
    std::int64_t remaining = quorlin::lib::saturatingSub(c.accessTokenExpiresAt(), now);
    // 7380 seconds left give "2h 3m": 7380 / 3600 is 2, and the remaining 180 / 60 is 3. Below one
    // minute it reads "0h 0m"; exactly 0 already counts as expired.
    if (remaining >= 1)
        return "valid, expires in " + std::to_string(remaining / 3600) + "h " + std::to_string(remaining % 3600 / 60) + "m";
    return std::string("expired") + (c.refreshToken() ? " (refresh available)" : "");
}

int DevicesCommand::RevokeCommand::call() {
    auto store = FilesystemDeviceStore::defaultStore();
    std::string server = store->resolveServer(serverMixin.server);
    quorlin::lib::TarvelClient client(store, server, serverMixin.ignoreSslTrust);
    int status = client.revokeDevice(deviceId);
    if (status == 204) {
        std::cout << "Device " << deviceId << " revoked." << std::endl;
        return 0;
    }
    if (status == 404) {
        std::cerr << "Device not found: " << deviceId << std::endl;
        return 1;
    }
    std::cerr << "Revocation failed (HTTP " << status << ")" << std::endl;
    return 1;
}

}  // namespace tarvel
