// A device store on a folder: "defaults.json" names the default server, and one folder per
// server holds "config.json" (credentials, tokens sealed) and "dpop-key.enc" (the sealed DPoP key).
// Files are created owner-only and replaced atomically; folders are created owner-only. The locks
// are flock locks of a ".lock" file in the base folder (the default choice) and in each server's
// folder, so that runs of the tool on one store take turns.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/DeviceStore.h"
#include "lib/DeviceStoreEncryption.h"

namespace quorlin::lib {

class AbstractFileDeviceStore : public DeviceStore {
public:
    // The record of "defaults.json".
    struct DefaultsRecord {
        std::optional<std::string> defaultServer;
    };
    // The record of "config.json", members in file order.
    struct StoredCredentials {
        std::optional<std::string> serverUrl;
        std::optional<std::string> accessToken;
        std::optional<std::string> refreshToken;
        std::int64_t accessTokenExpiresAt = 0;
        std::optional<std::string> keyId;
    };

    AbstractFileDeviceStore(std::string baseDir, std::shared_ptr<DeviceStoreEncryption> encryption);

    void initServer(const std::string& server) override;
    std::optional<std::string> getDefaultServer() override;
    void setDefaultServer(const std::string& server) override;
    std::vector<std::string> listServers() override;
    std::optional<DeviceCredentials> loadCredentials(const std::string& server) override;
    void saveCredentials(const DeviceCredentials& credentials) override;
    std::string loadDpopPrivateKey(const std::string& server) override;
    void saveDpopPrivateKey(const std::string& server, const std::string& jwkJson) override;
    // Null when nothing is stored for the server yet (its folder is missing): a registration
    // prepares the folder before it takes the lock.
    std::unique_ptr<Lock> lockServer(const std::string& server) override;
    std::unique_ptr<Lock> lockDefaults() override;

    const std::string& baseDir() const { return baseDir_; }
    // The folder name of a server: the address without "https://" or "http://" and trailing
    // "/", with ":" and "/" replaced by "_".
    static std::string toServerKey(const std::string& server);

protected:
    virtual std::string serverDir(const std::string& server);
    void ensureBaseDirExists();
    std::optional<std::string> encryptToken(const std::string& server, const std::optional<std::string>& value);
    std::optional<std::string> decryptToken(const std::string& server, const std::optional<std::string>& value);

    static DefaultsRecord readDefaults(const std::string& path);
    static StoredCredentials readStoredCredentials(const std::string& path);

private:
    std::string baseDir_;
    std::shared_ptr<DeviceStoreEncryption> encryption_;
};

}  // namespace quorlin::lib
