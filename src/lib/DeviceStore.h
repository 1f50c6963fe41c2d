// What the tool keeps per certificate server: credentials, the DPoP key and the default server.
#pragma once

#include <cstddef>
#include <cstdint>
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
    virtual ~DeviceStore() = default;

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
    std::string getCurrentAccessToken(const std::string& server, const DpopSigner& signer, bool ignoreSslTrust);
};

}  // namespace quorlin::lib

template <>
struct std::hash<quorlin::lib::DeviceCredentials> {
    std::size_t operator()(const quorlin::lib::DeviceCredentials& c) const noexcept { return c.hashCode(); }
};
