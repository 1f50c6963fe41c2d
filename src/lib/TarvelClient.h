// The facade through which the commands talk to one certificate server: device registration
// (RFC 8628 device authorization with DPoP-bound tokens), certificates and revocation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/DeviceStore.h"

namespace quorlin::lib {

class TarvelClient {
public:
    enum class RegistrationState { AUTHORIZED, AUTHORIZATION_PENDING, ACCESS_DENIED, EXPIRED_TOKEN, ERROR };
    static const char* name(RegistrationState state);

    struct RegistrationStart {
        std::string serverUrl;
        std::string verificationUri;
        std::string userCode;
        std::string deviceCode;
        std::int64_t expiresIn = 0;
    };

    struct RegistrationResult {
        RegistrationState state = RegistrationState::ERROR;
        std::string serverUrl;
        std::string verificationUri;
        std::string userCode;
        std::string deviceCode;
        std::string message;
        std::optional<std::int64_t> accessTokenExpiresAt;
        std::optional<std::string> keyId;
        std::optional<bool> defaultServerSet;
    };

    // The address is kept normalised; nothing is read or sent here.
    TarvelClient(std::shared_ptr<DeviceStore> store, const std::string& serverUrl, bool ignoreSslTrust);

    const std::string& serverUrl() const { return serverUrl_; }

    RegistrationStart startRegistration(const std::string& clientId, const std::string& scope);
    RegistrationResult pollRegistration(const std::string& clientId, const std::string& deviceCode,
                                        const std::string& verificationUri, const std::string& userCode,
                                        std::int32_t interval, std::int32_t timeout, bool setAsDefault);
    std::string requestCertificate(const std::optional<std::string>& principal,
                                   const std::optional<std::string>& serverFingerprint,
                                   const std::optional<std::string>& publicKey,
                                   const std::optional<std::string>& certificateType,
                                   const std::optional<std::string>& timezone);
    int revokeDevice(const std::string& deviceId);

    // The member's text; an illegal-state error "Missing expected field: <name>" when blank.
    static std::string text(const nlohmann::json& node, const std::string& name);
    static std::string firstPresentText(const nlohmann::json& node, const std::string& first, const std::string& second);

private:
    // The server's DPoP signer and a current access token (refreshed when due).
    std::pair<DpopSigner, std::string> signerAndToken();

    std::shared_ptr<DeviceStore> store_;
    std::string serverUrl_;
    bool ignoreSslTrust_;
};

}  // namespace quorlin::lib
