/*
 * Supports the single retry of a certificate request: one function decides from an error whether
 * logging in again can help, the other performs that login. The first only inspects the error and
 * changes nothing; the second runs InitCommand in this process and reduces its outcome to a bool.
 */
#include "cli/CliReauthSupport.h"

#include <iostream>
#include <new>

#include "cli/InitCommand.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "lib/TarvelHttpClient.h"

namespace tarvel {
using quorlin::lib::TarvelHttpClient;

bool CliReauthSupport::isRefreshTokenExpired(const std::exception_ptr& error) noexcept {
    // The outer try keeps the noexcept promise: a failure while copying or lowering a body gives
    // false instead of ending the program.
    try {
        int depth = 0;
        for (std::exception_ptr e = error; e && depth < 100; e = quorlin::common::errorCause(e), ++depth) {
            try {
                std::rethrow_exception(e);
            } catch (const TarvelHttpClient::TarvelApiException& api) {
                std::string body = quorlin::common::text::toLowerAscii(api.responseBody().value_or(""));
                // Status and both texts must come from the same error in the chain; matches spread
                // over several causes do not count.
                if (api.statusCode() == 400 && body.find("invalid_grant") != std::string::npos &&
                    body.find("refresh token has expired") != std::string::npos)
                    return true;
            } catch (...) {
            }
        }
    } catch (...) {
    }
    return false;
}

bool CliReauthSupport::runInitForServer(const std::string& serverUrl, bool ignoreSslTrust) {
    InitCommand init;
    init.serverUrl = serverUrl;
    init.clientId = "tarvel-cli";
    init.scope = "signing";
    init.pollIntervalSeconds = 5;
    // Logging in again must not change which server is the default.
    init.setAsDefault = false;
    init.ignoreSslTrust = ignoreSslTrust;
    // The certificate command's standard output is for its result alone.
    init.dialogue = &std::cerr;
    try {
        // A nonzero exit code gives false just as an exception does, but prints nothing here.
        return init.call() == 0;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        auto message = quorlin::common::errorMessage(std::current_exception());
        std::cerr << "Re-authentication failed: " << message.value_or("null") << std::endl;
        return false;
    }
}

}  // namespace tarvel
