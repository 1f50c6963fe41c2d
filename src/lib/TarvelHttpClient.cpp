/*
 * Sends the HTTP requests for device authorization, tokens, signing and revocation through one
 * reusable libcurl handle. The endpoint methods build a Request, and send checks the URL,
 * configures the handle, collects a size-limited body and converts its charset. Most callers go
 * through executeJsonRequest, which turns a status of 300 or more into TarvelApiException; polling
 * and revocation interpret the outcome differently. Callers create the DPoP proofs beforehand,
 * using the same URL builders as the requests.
 */
#include "lib/TarvelHttpClient.h"

#include <curl/curl.h>

#include <algorithm>

#include "common/BuildConfig.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "common/util/Utf8.h"

namespace quorlin::lib {
using common::IllegalArgumentException;
using common::IllegalStateException;
using common::IOException;

namespace {
// Lives on the stack of send for one transfer. The tooLarge flag lets send tell the size limit
// apart from other write errors.
struct Sink {
    std::string body;
    std::string contentType;
    bool tooLarge = false;
};

// The limit is tested before appending, so the body never grows past kMaxResponseBytes; a body of
// exactly that size is accepted.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body.size() + n > TarvelHttpClient::kMaxResponseBytes) {
        sink->tooLarge = true;
        return 0;  // makes libcurl abort the transfer
    }
    sink->body.append(data, n);
    return n;
}

const char* kHex = "0123456789ABCDEF";

// Encodes bytes, not characters, by the form rules: a space becomes '+', '/' becomes %2F and the
// UTF-8 bytes C3 A9 become %C3%A9. The unsigned loop variable keeps the kHex index within 0 to 15
// for bytes above 7F. Unlike encodePathSegment, this keeps '*' and encodes '~'.
std::string formComponent(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '*' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The charset parameter of a Content-Type value, lower-cased, or empty.
std::string charsetOf(const std::string& contentType) {
    std::string lower = common::text::toLowerAscii(contentType);
    auto p = lower.find("charset=");
    if (p == std::string::npos) return "";
    // Skips the 8 characters of "charset=". From 'text/plain; charset="ISO-8859-1"; x=y' this
    // leaves the quoted value and the rest, then the cut at ';' and the removal of the quotes give
    // iso-8859-1.
    std::string v = lower.substr(p + 8);
    auto end = v.find_first_of("; ");
    if (end != std::string::npos) v = v.substr(0, end);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Rejects addresses that are not plain absolute URIs before anything is sent.
void checkUrl(const std::string& url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
            throw IllegalArgumentException("Illegal character in URL at index " + std::to_string(i) + ": " + url);
    }
    if (!common::text::startsWith(url, "http://") && !common::text::startsWith(url, "https://"))
        throw IllegalArgumentException("URL is not an absolute http or https address: " + url);
}
}  // namespace

// The message carries an escaped copy of the body, while responseBody_ keeps the raw one. The base
// class is initialised first, so the message is built before the body is moved away.
TarvelHttpClient::TarvelApiException::TarvelApiException(std::string operation, int statusCode,
                                                         std::optional<std::string> responseBody)
    : IOException("Server returned " + std::to_string(statusCode) + " for " + operation + ": " +
                  (responseBody ? common::text::escapeControls(*responseBody) : std::string("null"))),
      statusCode_(statusCode),
      responseBody_(std::move(responseBody)) {}

TarvelHttpClient::TarvelHttpClient(const std::string& baseUrl, bool insecure)
    : baseUrl_(baseUrl), insecure_(insecure), curl_(newCurlHandle()) {
    if (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
    if (!curl_) {
        if (insecure) throw IllegalStateException("Failed to build insecure SSL context");
        throw IllegalStateException("Failed to create the HTTP client");
    }
}

TarvelHttpClient::~TarvelHttpClient() = default;

long TarvelHttpClient::requestTimeoutSeconds() {
    // The cap of 86,400 s keeps the later conversion to 86,400,000 ms within a 32-bit long. A
    // property of 100000 yields 86400; zero, negative or unparsable values fall through to the
    // build default.
    constexpr long kMaxSeconds = 24 * 3600;
    if (auto v = common::SystemProperties::get(kRequestTimeoutProperty)) {
        if (auto n = common::text::tryParseLong(common::text::trim(*v)); n && *n > 0) return std::min<long>(*n, kMaxSeconds);
    }
    return build::kHttpRequestTimeoutSeconds;
}

// Also used by callers when signing, since a DPoP proof names the URL it is valid for. The signed
// and requested addresses must stay identical.
std::string TarvelHttpClient::tokenEndpointUrl() const { return baseUrl_ + "/oauth2/token"; }
std::string TarvelHttpClient::signEndpointUrl() const { return baseUrl_ + "/api/v1/ssh/sign"; }

// Escaping '/' keeps the value a single path segment: "a/b" becomes "a%2Fb". A space becomes %20
// here, because '+' means a space only in form data.
std::string TarvelHttpClient::encodePathSegment(const std::string& segment) {
    std::string out;
    for (unsigned char c : segment) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '~' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Encoding leaves dots alone, so "." and ".." would act as relative path steps and make the
// request address another resource. An empty id would name no device at all.
std::string TarvelHttpClient::revokeDeviceUrl(const std::string& deviceId) const {
    if (deviceId.empty() || deviceId == "." || deviceId == "..")
        throw IllegalArgumentException("Invalid device id: '" + deviceId + "'");
    return baseUrl_ + "/api/v1/devices/" + encodePathSegment(deviceId);
}

// Fields keep their given order: client_id "a b" and scope "x" give "client_id=a+b&scope=x".
std::string TarvelHttpClient::formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += formComponent(name) + "=" + formComponent(value);
    }
    return out;
}

// Returns a Response for any HTTP status and throws only when the request is invalid or the
// transfer fails. It reuses one curl handle, so an instance must not send from two threads at
// once.
TarvelHttpClient::Response TarvelHttpClient::send(const Request& request) {
    checkUrl(request.url);
    CURL* c = curl_.get();
    // Clears the previous request's options, including its method, body and pointers to locals
    // that no longer exist, while live connections stay available for reuse.
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink;
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) {
        // A line break would end the header and begin another one. The list is freed by hand
        // because headerList does not own it yet.
        if (h.find_first_of("\r\n") != std::string::npos) {
            curl_slist_free_all(headers);
            throw IllegalArgumentException("Illegal character in header value");
        }
        headers = curl_slist_append(headers, h.c_str());
    }
    // libcurl would otherwise add an "Accept" header and, for larger bodies, "Expect: 100-continue".
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    CurlHeaderList headerList(headers);

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // The asterisk exempts every host from proxying, so proxy variables in the environment have no
    // effect.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // A proof is bound to one URL, so it would not be valid at a redirect target.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    const long timeoutSeconds = requestTimeoutSeconds();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutSeconds * 1000);
    // No compressed encoding is requested and none is unpacked, so the size limit counts the bytes
    // as they arrive.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (insecure_) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        const std::string& body = request.body ? *request.body : std::string();
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once;
        // without it libcurl would stop at the first zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (request.method != "GET") {
        // Only the method name changes here; a body set on such a request is not sent.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    // The handle outlives errbuf, so it must not keep a pointer into this stack frame.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    // Tested before rc, because the abort by onBody would otherwise be reported as a plain write
    // error.
    if (sink.tooLarge)
        throw IOException("Server response exceeds " + std::to_string(kMaxResponseBytes) + " bytes");
    if (rc != CURLE_OK) {
        std::string detail =
            common::text::escapeControls(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            // Before the transfer began the connection (or its TLS handshake) took too long.
            curl_off_t started = 0;
            curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &started);
            if (started == 0) throw common::SocketTimeoutException("HTTP connect to " + baseUrl_ + " timed out: " + detail);
            throw common::SocketTimeoutException("No complete answer from " + baseUrl_ + " within " +
                                                 std::to_string(timeoutSeconds) + " s: " + detail);
        }
        throw IOException(std::string(curl_easy_strerror(rc)) + " (" + request.url + "): " + detail);
    }
    Response r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // The string belongs to the curl handle and is not freed here. It stays null when the response
    // has no Content-Type.
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    r.body = bodyText(std::move(sink.body), ct ? ct : "");
    return r;
}

// Converts just the three listed charsets; US-ASCII can share the Latin-1 path because it is a
// subset. With another charset, or none, the bytes pass through unchanged.
std::string TarvelHttpClient::bodyText(std::string body, const std::string& contentType) {
    const std::string charset = charsetOf(contentType);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii")
        return common::utf8::fromLatin1(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return body;
}

// A blank body becomes an empty object, so callers see missing fields instead of a parse error.
nlohmann::json TarvelHttpClient::parseJson(const std::string& body) {
    if (common::text::isBlank(body)) return nlohmann::json::object();
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        // The parser's message can quote parts of the response, hence the escaping.
        throw common::JsonException("Malformed JSON in server response: " + common::text::escapeControls(e.what()));
    }
}

nlohmann::json TarvelHttpClient::executeJsonRequest(const Request& request, const std::string& operation) {
    Response r = send(request);
    // Redirects are not followed: a 3xx answer is no result either.
    if (r.status >= 300) throw TarvelApiException(operation, static_cast<int>(r.status), r.body);
    return parseJson(r.body);
}

nlohmann::json TarvelHttpClient::deviceAuthorize(const std::string& clientId, const std::string& scope) {
    Request r{"POST", baseUrl_ + "/oauth2/device_authorization",
              {"Content-Type: application/x-www-form-urlencoded"},
              formEncode({{"client_id", clientId}, {"scope", scope}})};
    return executeJsonRequest(r, "device_authorization");
}

// The status is deliberately not checked: under RFC 8628 a pending or denied approval arrives as
// an HTTP error with a JSON "error" member, which pollRegistration reads. A body that is not JSON
// still throws.
nlohmann::json TarvelHttpClient::pollToken(const std::string& clientId, const std::string& deviceCode,
                                           const std::string& dpopProof) {
    Request r{"POST", tokenEndpointUrl(),
              {"Content-Type: application/x-www-form-urlencoded", "DPoP: " + dpopProof},
              formEncode({{"client_id", clientId},
                          {"device_code", deviceCode},
                          {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}})};
    return parseJson(send(r).body);
}

// Uses the same endpoint as pollToken, but a refusal here is a failure and surfaces as
// TarvelApiException.
nlohmann::json TarvelHttpClient::refreshToken(const std::string& refreshToken, const std::string& dpopProof) {
    Request r{"POST", tokenEndpointUrl(),
              {"Content-Type: application/x-www-form-urlencoded", "DPoP: " + dpopProof},
              formEncode({{"refresh_token", refreshToken}, {"grant_type", "refresh_token"}})};
    return executeJsonRequest(r, "refresh_token");
}

nlohmann::json TarvelHttpClient::sign(const std::string& accessToken, const std::string& dpopProof,
                                      const std::optional<std::string>& publicKey,
                                      const std::optional<std::string>& principal,
                                      const std::optional<std::string>& serverFingerprint,
                                      const std::optional<std::string>& timezone,
                                      const std::optional<std::string>& certificateType) {
    // An absent value is sent as an explicit JSON null, so the member is still there. Only
    // timezone is left out when absent or blank.
    auto value = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json body;
    body["public_key"] = value(publicKey);
    body["principal"] = value(principal);
    body["server_fingerprint"] = value(serverFingerprint);
    if (timezone && !common::text::isBlank(*timezone)) body["timezone"] = *timezone;
    body["certificate_type"] = value(certificateType);
    // The body is compact JSON. Invalid UTF-8 in an argument is replaced by U+FFFD; the default
    // handler would throw instead.
    Request r{"POST", signEndpointUrl(),
              {"Content-Type: application/json", "Authorization: DPoP " + accessToken, "DPoP: " + dpopProof},
              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    return executeJsonRequest(r, "sign");
}

// Returns the HTTP status even for errors and ignores the body, so the caller must judge success.
// The proof has to be signed for DELETE and revokeDeviceUrl of the same id.
int TarvelHttpClient::revokeDevice(const std::string& deviceId, const std::string& accessToken,
                                   const std::string& dpopProof) {
    Request r{"DELETE", revokeDeviceUrl(deviceId), {"Authorization: DPoP " + accessToken, "DPoP: " + dpopProof}, {}};
    return static_cast<int>(send(r).status);
}

}  // namespace quorlin::lib
