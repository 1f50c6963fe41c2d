// The certificate server's HTTP API: device authorization, token poll and refresh, certificate
// signing and device revocation, over libcurl.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/util/Exceptions.h"
#include "lib/CurlHandle.h"

namespace quorlin::lib {

class TarvelHttpClient {
public:
    // An answer with a status of 400 or more; carries the status and the body as received.
    class TarvelApiException : public common::IOException {
    public:
        TarvelApiException(std::string operation, int statusCode, std::optional<std::string> responseBody);
        const char* typeName() const noexcept override { return "TarvelApiException"; }
        int statusCode() const { return statusCode_; }
        const std::optional<std::string>& responseBody() const { return responseBody_; }

    private:
        int statusCode_;
        std::optional<std::string> responseBody_;
    };

    // Answers larger than this are refused with an I/O error.
    static constexpr std::size_t kMaxResponseBytes = 1 << 20;
    // The system property that bounds each request as a whole, in seconds.
    static constexpr const char* kRequestTimeoutProperty = "tarvel.http.requestTimeoutSeconds";
    // The property when it holds a positive number of seconds (a day at most), else the build's
    // setting (60).
    static long requestTimeoutSeconds();

    TarvelHttpClient(const std::string& baseUrl, bool insecure);
    ~TarvelHttpClient();
    TarvelHttpClient(const TarvelHttpClient&) = delete;
    TarvelHttpClient& operator=(const TarvelHttpClient&) = delete;

    const std::string& baseUrl() const { return baseUrl_; }
    std::string tokenEndpointUrl() const;
    std::string signEndpointUrl() const;
    // The device's address, its id encoded as one path segment ("." and ".." are refused).
    std::string revokeDeviceUrl(const std::string& deviceId) const;

    nlohmann::json deviceAuthorize(const std::string& clientId, const std::string& scope);
    nlohmann::json pollToken(const std::string& clientId, const std::string& deviceCode, const std::string& dpopProof);
    nlohmann::json refreshToken(const std::string& refreshToken, const std::string& dpopProof);
    nlohmann::json sign(const std::string& accessToken, const std::string& dpopProof,
                        const std::optional<std::string>& publicKey, const std::optional<std::string>& principal,
                        const std::optional<std::string>& serverFingerprint,
                        const std::optional<std::string>& timezone, const std::optional<std::string>& certificateType);
    int revokeDevice(const std::string& deviceId, const std::string& accessToken, const std::string& dpopProof);

    // "name=value" pairs joined by "&", both encoded by the HTML form rules over UTF-8.
    static std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);
    // Percent-encoding of one path segment: everything but A-Z a-z 0-9 "-" "_" "~" "." as %XX.
    static std::string encodePathSegment(const std::string& segment);

    // An answer's body as text: bytes in ISO-8859-1 or US-ASCII (the charset parameter of its
    // Content-Type) become UTF-8; anything else is taken as UTF-8 already.
    static std::string bodyText(std::string body, const std::string& contentType);
    // An answer's JSON: a blank body is the empty object; malformed JSON is a JsonException
    // "Malformed JSON in server response: <reason>" with the reason's controls escaped.
    static nlohmann::json parseJson(const std::string& body);

private:
    struct Request {
        std::string method;
        std::string url;
        std::vector<std::string> headers;
        std::optional<std::string> body;
    };
    struct Response {
        long status = 0;
        std::string body;
    };
    Response send(const Request& request);
    nlohmann::json executeJsonRequest(const Request& request, const std::string& operation);

    std::string baseUrl_;
    bool insecure_;
    CurlHandle curl_;  // the libcurl easy handle of this client
};

}  // namespace quorlin::lib
