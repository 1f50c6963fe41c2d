// A certificate-server double for tests: a real HTTP or HTTPS server (self-signed certificate)
// on a free loopback port that serves device authorization, the token endpoint (device-code and
// refresh grants), certificate signing (with ssh-keygen and a test CA) and device revocation.
// It verifies every DPoP proof it receives, binds tokens to the key that obtained them, can be
// scripted per endpoint, and records every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace quorlin::test {

enum class Endpoint { DeviceAuthorization, Token, Sign, Revoke, Other };

// A scripted answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    bool hangUp = false;  // close the connection without answering

    static Reply json(int status, std::string body) { return Reply{status, std::move(body), "application/json", false}; }
    static Reply raw(int status, std::string body, std::string contentType) {
        return Reply{status, std::move(body), std::move(contentType), false};
    }
    static Reply closeConnection() { return Reply{0, "", "", true}; }
};

// The outcome of checking one DPoP proof.
struct DpopCheck {
    bool valid = false;
    std::string error;          // why it is invalid
    nlohmann::json header;      // decoded, when it could be decoded
    nlohmann::json claims;
    std::string keyBinding;     // identifies the proof's public key
};

struct RecordedRequest {
    Endpoint endpoint = Endpoint::Other;
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::optional<DpopCheck> dpop;  // present when a "DPoP" header came with the request
    int status = 0;                 // what the double answered (0 when it hung up)

    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
    bool hasHeader(const std::string& name) const { return header(name).has_value(); }
    // The form fields in body order, decoded.
    std::vector<std::pair<std::string, std::string>> formFields() const;
    std::optional<std::string> formValue(const std::string& name) const;
};

class CertServerDouble {
public:
    explicit CertServerDouble(bool tls = false);
    ~CertServerDouble();
    CertServerDouble(const CertServerDouble&) = delete;
    CertServerDouble& operator=(const CertServerDouble&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string baseUrl() const;
    int port() const { return port_; }
    bool tls() const { return tls_; }

    // Answers the next request to the endpoint with the reply (first in, first out), instead of
    // the default behaviour; the request is still recorded and its proof checked.
    void enqueue(Endpoint endpoint, Reply reply);
    void enqueuePending(int count, const std::string& error = "authorization_pending");

    // Default behaviour settings.
    void setAccessTokenLifetime(std::optional<std::int64_t> seconds);  // none: no "expires_in"
    void setIssueRefreshToken(bool issue);
    void setDeviceCodeLifetime(std::optional<std::int64_t> seconds);  // none: no "expires_in"
    void setVerificationUriComplete(bool give);
    void setRevokeStatus(int status);                               // 204 by default
    void setRefreshTokensExpired(bool expired);  // refresh grants: 400 invalid_grant "Refresh token has expired"
    void setMaxClockSkew(std::int64_t seconds);  // accepted distance of "iat" from now (300 by default)
    // The validity interval given to ssh-keygen -V for signed keys ("-5m:+1h" by default).
    void setCertificateValidity(const std::string& interval);
    // Signing requests without a token or proof are answered as well (for benchmark peers that
    // post with curl); they are still recorded.
    void setOpenSigning(bool open);

    // Makes an access token (and optionally a refresh token) known, bound to a public JWK.
    void addToken(const std::string& accessToken, const std::optional<std::string>& refreshToken,
                  const std::string& publicJwkJson);
    static std::string keyBinding(const nlohmann::json& jwk);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(Endpoint endpoint) const;
    std::size_t count(Endpoint endpoint) const;
    // Every problem found with a proof or token so far (empty when all were sound).
    std::vector<std::string> problems() const;
    std::vector<std::string> issuedAccessTokens() const;
    std::vector<std::string> issuedRefreshTokens() const;
    // The test CA's public key line ("ssh-ed25519 ..."), created on the first signing request.
    std::string caPublicKey();
    std::string caPublicKeyPath();

private:
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        bool hangUp = false;
    };

    void serve();
    void handleConnection(int fd);
    Answer dispatch(RecordedRequest& request);
    Answer defaultAnswer(RecordedRequest& request);
    Answer tokenAnswer(RecordedRequest& request);
    Answer signAnswer(RecordedRequest& request);
    Answer revokeAnswer(RecordedRequest& request);
    DpopCheck checkProof(const std::string& proof, const std::string& method, const std::string& htu,
                         const std::optional<std::string>& accessToken);
    // Checks "Authorization: DPoP <token>" and the proof; empty when sound, else the problem.
    std::string checkAuthorization(RecordedRequest& request);
    nlohmann::json issueTokens(const std::string& binding);
    void ensureCa();
    void problem(const std::string& text);

    bool tls_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    void* sslCtx_ = nullptr;
    TempDir dir_;

    mutable std::mutex mutex_;
    std::map<Endpoint, std::deque<Reply>> scripted_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> problems_;
    std::set<std::string> seenJti_;
    std::map<std::string, std::string> accessTokens_;   // token -> key binding
    std::map<std::string, std::string> refreshTokens_;  // token -> key binding
    std::set<std::string> deviceCodes_;
    std::vector<std::string> issuedAccess_, issuedRefresh_;
    std::optional<std::int64_t> accessLifetime_ = 3600;
    bool issueRefresh_ = true;
    std::optional<std::int64_t> deviceCodeLifetime_ = 600;
    bool verificationComplete_ = true;
    int revokeStatus_ = 204;
    bool refreshExpired_ = false;
    std::int64_t maxSkew_ = 300;
    std::string validity_ = "-5m:+1h";
    bool openSigning_ = false;
    int counter_ = 0;
    bool caReady_ = false;
};

// Verifies a compact ES256 JWS with the P-256 JWK of its own header ("jwk").
bool verifyJwsWithHeaderKey(const std::string& compactJws);

// Runs a program with an argument vector (no shell), standard output and error discarded;
// returns its exit status (-1 when it could not be started or did not exit normally).
int runProgram(const std::vector<std::string>& argv, const std::string& stdoutPath = "/dev/null");

}  // namespace quorlin::test
