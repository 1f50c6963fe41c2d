// What the tool keeps per certificate server: credentials, the DPoP key and the default server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/DpopSigner.h"

namespace quorlin::lib {

// One server's registration. Its text form never shows a token.
class DeviceCredentials {
public:
    DeviceCredentials(std::string serverUrl, std::optional<std::string> accessToken,
                      std::optional<std::string> refreshToken, std::int64_t accessTokenExpiresAt,
                      std::optional<std::string> keyId)
        : serverUrl_(std::move(serverUrl)),
          accessToken_(std::move(accessToken)),
          refreshToken_(std::move(refreshToken)),
          accessTokenExpiresAt_(accessTokenExpiresAt),
          keyId_(std::move(keyId)) {}

    const std::string& serverUrl() const { return serverUrl_; }
    const std::optional<std::string>& accessToken() const { return accessToken_; }
    const std::optional<std::string>& refreshToken() const { return refreshToken_; }
    std::int64_t accessTokenExpiresAt() const { return accessTokenExpiresAt_; }
    const std::optional<std::string>& keyId() const { return keyId_; }

    bool operator==(const DeviceCredentials& other) const = default;
    std::size_t hashCode() const;
    std::string toString() const;

private:
    std::string serverUrl_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> refreshToken_;
    std::int64_t accessTokenExpiresAt_;
    std::optional<std::string> keyId_;
};

class DeviceStore {
public:
    // One of the store's locks, held until it is dropped.
    class Lock {
    public:
        virtual ~Lock() = default;
    };

    virtual ~DeviceStore() = default;

    // Serialise a read-modify-write of one server's records (lockServer) or of the default choice
    // (lockDefaults) with other runs and threads on the same store, so that the files of a server
    // always come from one run. A thread may take a lock again that it already holds; one that
    // needs both takes lockDefaults first. A store that shares nothing locks nothing (null).
    virtual std::unique_ptr<Lock> lockServer(const std::string& server) { return nullptr; }
    virtual std::unique_ptr<Lock> lockDefaults() { return nullptr; }

    virtual void initServer(const std::string& server) = 0;
    virtual std::optional<std::string> getDefaultServer() = 0;
    virtual void setDefaultServer(const std::string& server) = 0;
    virtual std::vector<std::string> listServers() = 0;
    virtual std::optional<DeviceCredentials> loadCredentials(const std::string& server) = 0;
    virtual void saveCredentials(const DeviceCredentials& credentials) = 0;
    virtual std::string loadDpopPrivateKey(const std::string& server) = 0;
    virtual void saveDpopPrivateKey(const std::string& server, const std::string& jwkJson) = 0;

    // The given server normalised, else the stored default normalised.
    std::string resolveServer(const std::optional<std::string>& server);
    DpopSigner loadDpopSigner(const std::string& server);
    // A stored access token valid for more than 60 seconds, refreshing it at the token endpoint
    // first when needed; the refreshed credentials are saved only when the refresh succeeded.
    // Runs under the server's lock, so two runs never spend one refresh token.
    std::string getCurrentAccessToken(const std::string& server, const DpopSigner& signer, bool ignoreSslTrust);
};

}  // namespace quorlin::lib

template <>
struct std::hash<quorlin::lib::DeviceCredentials> {
    std::size_t operator()(const quorlin::lib::DeviceCredentials& c) const noexcept { return c.hashCode(); }
};
