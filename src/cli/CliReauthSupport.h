#pragma once

#include <exception>
#include <string>

namespace tarvel {

// Recognises a refused refresh token and runs the init flow again for the server.
class CliReauthSupport {
public:
    // True when the error or one of its causes is a status-400 API error whose body holds
    // "invalid_grant" and "refresh token has expired" (in any letter case).
    static bool isRefreshTokenExpired(const std::exception_ptr& error) noexcept;
    // Runs init for the server with the standard settings; true when the device was authorized.
    static bool runInitForServer(const std::string& serverUrl, bool ignoreSslTrust);
};

}  // namespace tarvel
