// A device store on a folder: "defaults.json" names the default server, and one folder per
// server holds "config.json" (credentials, tokens sealed) and the sealed DPoP key. A key is kept
// as "dpop-key-<key id>.enc", so that a new registration writes its key beside the old one and
// the replacement of "config.json", whose "keyId" names the key, switches key and credentials in
// one step: a run stopped anywhere leaves the old pair or the new one. "dpop-key.enc" is the key
// of a folder written before keys were named (or of a key whose id is no usable file name); it is
// read when the credentials name no stored key, and is moved to its named place by the next save.
// Files are created owner-only and replaced atomically; folders are created owner-only. Each save
// first removes what interrupted writes left (their temporary files), and a save of credentials
// removes the keys they no longer name. The locks are flock locks of a ".lock" file in the base
// folder (the default choice) and in each server's folder, so that runs of the tool on one store
// take turns.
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

    // The file name of the key with the given id, when the id is usable as one.
    static std::optional<std::string> keyFileName(const std::optional<std::string>& keyId);

protected:
    // The file steps of a save, each reported once it is on disk (see saveStepDone).
    enum class SaveStep { LeftoverRemoved, KeyWritten, KeyMoved, CredentialsWritten, OldKeyRemoved };
    // Called after each step of a save: a test stops a save here, as a killed run would stop.
    virtual void saveStepDone(SaveStep step) {}

    virtual std::string serverDir(const std::string& server);
    void ensureBaseDirExists();
    std::optional<std::string> encryptToken(const std::string& server, const std::optional<std::string>& value);
    std::optional<std::string> decryptToken(const std::string& server, const std::optional<std::string>& value);

    static DefaultsRecord readDefaults(const std::string& path);
    static StoredCredentials readStoredCredentials(const std::string& path);

private:
    void removeLeftovers(const std::string& dir, const std::string& fileName);
    void removeOtherKeys(const std::string& dir, const std::string& keptFile);
    void moveUnnamedKey(const std::string& server, const std::string& dir, const std::string& keyId);

    std::string baseDir_;
    std::shared_ptr<DeviceStoreEncryption> encryption_;
};

}  // namespace quorlin::lib
