/*
 * Plays the HTTP or HTTPS server that hands out DPoP-bound tokens and SSH certificates in tests.
 * One thread takes connections one after another, reads a single request from each, and sorts it
 * by path to an endpoint. A reply queued by the test goes out first; with an empty queue the
 * answer is worked out from the tokens, codes and settings held here. Proofs are checked either
 * way, and whatever is wrong is collected as text for the test to read. The test thread and the
 * server thread share this state under mutex_, which is not recursive, so helpers that lock must
 * be called without it.
 */
#include "support/CertServerDouble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/util/Rfc4648.h"

extern char** environ;

namespace quorlin::test {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Uses the system clock and not the steady one, because the result is compared with the iat claim,
// which counts seconds since 1970.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Decodes one name or value of a form body: "a+b%2Fc" becomes "a b/c". A percent sign without two
// characters after it stays as it is; one followed by something other than hex digits makes stoi
// throw.
std::string formDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string b64urlDecodeText(const std::string& s) {
    auto v = common::rfc4648::decodeBase64Url(s);
    return std::string(v.begin(), v.end());
}

// This is the form of the ath claim: the SHA-256 of the access token, in base64url.
std::string sha256b64url(const std::string& s) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    return common::rfc4648::encodeBase64Url(std::span<const std::uint8_t>(md, 32));
}

// Verifies an ES256 signature (raw r||s) with a P-256 public JWK.
bool verifyEs256(const nlohmann::json& jwk, const std::string& input, const std::vector<std::uint8_t>& sig) {
    // r and s have 32 bytes each at fixed width, so any other size cannot be an ES256 signature.
    if (sig.size() != 64) return false;
    auto x = common::rfc4648::decodeBase64Url(jwk.at("x").get<std::string>());
    auto y = common::rfc4648::decodeBase64Url(jwk.at("y").get<std::string>());
    if (x.size() != 32 || y.size() != 32) return false;
    // The byte 0x04 marks an uncompressed point; with x and y it makes 65 bytes.
    std::vector<std::uint8_t> point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder keeps only a pointer to the bytes until OSSL_PARAM_BLD_to_param copies them, so
    // point has to stay alive and unchanged up to there.
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    // set0 hands both numbers over to the signature object, so ECDSA_SIG_free releases them and
    // they must not be freed here.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // OpenSSL verifies ECDSA signatures in DER form, not as raw r and s. As der is null, the call
    // allocates the buffer, which is released further down with OPENSSL_free.
    int derLen = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool verified = derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<std::size_t>(derLen),
                                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return verified;
}

// One self-signed certificate for every HTTPS double of the process; its name matches no host.
SSL_CTX* serverContext() {
    // A static local is initialized once even when several threads arrive together. The context is
    // never freed, so every server of the process can keep using it.
    static SSL_CTX* ctx = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The field counts from zero, so 2 means X.509 version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The validity begins an hour in the past, so a small difference between clocks does not
        // make the certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("cert-double.invalid"), -1, -1, 0);
        // Issuer and subject are the same name and the key signs its own certificate, which makes
        // it self-signed.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(c, cert);
        SSL_CTX_use_PrivateKey(c, key);
        // The context holds its own references to certificate and key, so the local ones can go.
        X509_free(cert);
        EVP_PKEY_free(key);
        return c;
    }();
    return ctx;
}

// One accepted connection, with or without TLS. It owns neither the descriptor nor the SSL object;
// handleConnection frees the SSL object and serve closes the descriptor.
struct Conn {
    int fd;
    SSL* ssl;
    // Zero or a negative number means the end of the stream, a time-out or an error; the callers
    // treat these alike.
    int read(char* buf, int n) {
        if (ssl) return SSL_read(ssl, buf, n);
        return static_cast<int>(::recv(fd, buf, static_cast<std::size_t>(n), 0));
    }
    // Goes on after partial writes until all is sent. When the client has gone it gives up
    // silently, since a test may hang up on purpose.
    void write(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                        : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
};

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        // A status not listed, such as 405, still gets some text, so the status line keeps its
        // form.
        default: return "Status";
    }
}
}  // namespace

// Runs a program found through PATH and waits for it. The arguments go over as they are, without a
// shell, so blanks and quotes in them need no escaping. The result is the exit code, or -1 when
// the program could not be started or ended by a signal.
int runProgram(const std::vector<std::string>& argv, const std::string& stdoutPath) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the child has
    // been started.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null, so a program that reads it finds its end at once and does not
    // wait for someone to type.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    // A signal may interrupt the wait; only then is it tried again, so the child does not stay
    // behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks a compact JWS against the key in its own header. True means that text, signature and key
// belong together; it does not say whose key it is.
bool verifyJwsWithHeaderKey(const std::string& jws) {
    try {
        auto d1 = jws.find('.');
        // If there is no first dot, d1 + 1 wraps round to 0, which is a valid start for the
        // search; the next line then returns false.
        auto d2 = jws.find('.', d1 + 1);
        if (d1 == std::string::npos || d2 == std::string::npos) return false;
        auto header = nlohmann::json::parse(b64urlDecodeText(jws.substr(0, d1)));
        // The signature covers the first two parts exactly as sent, with the dot between them, so
        // the encoded text is verified and not the decoded JSON.
        return verifyEs256(header.at("jwk"), jws.substr(0, d2), common::rfc4648::decodeBase64Url(jws.substr(d2 + 1)));
    } catch (const std::exception&) {
        return false;
    }
}

// Header names are compared without regard to case, and the first match wins when a name occurs
// twice.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

// Splits at & and = before decoding, so encoded separators stay inside a value: "a=1&b=x%26y"
// gives a with "1" and b with "x&y". Order and duplicates are kept, and a part without = gets an
// empty value.
std::vector<std::pair<std::string, std::string>> RecordedRequest::formFields() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::stringstream ss(body);
    std::string part;
    while (std::getline(ss, part, '&')) {
        auto eq = part.find('=');
        if (eq == std::string::npos)
            out.emplace_back(formDecode(part), "");
        else
            out.emplace_back(formDecode(part.substr(0, eq)), formDecode(part.substr(eq + 1)));
    }
    return out;
}

// Gives the first field of that name. The body is parsed again on each call.
std::optional<std::string> RecordedRequest::formValue(const std::string& name) const {
    for (const auto& [k, v] : formFields())
        if (k == name) return v;
    return std::nullopt;
}

CertServerDouble::CertServerDouble(bool tls) : tls_(tls) {
    // A client that hangs up while an answer is being written must not end the test process:
    // SSL_write on a socket gives EPIPE instead of SIGPIPE only when the signal is ignored.
    std::signal(SIGPIPE, SIG_IGN);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so several servers can run at once; getsockname
    // then tells which one it was.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("cert server double: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (tls_) sslCtx_ = serverContext();
    // The thread comes last because it uses the listening socket, the port and the TLS context as
    // soon as it runs.
    thread_ = std::thread([this] { serve(); });
}

CertServerDouble::~CertServerDouble() {
    // The thread looks at the flag at least every 50 ms while idle, and otherwise after the
    // current connection. The socket is closed only after the join, so the thread cannot poll a
    // descriptor that is already closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

// The htu claim of a proof is compared with this text plus the path, so a client has to use this
// exact address and not a host name such as localhost.
std::string CertServerDouble::baseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replies wait in a queue per endpoint, and each one serves a single request in the order of
// queuing.
void CertServerDouble::enqueue(Endpoint endpoint, Reply reply) {
    std::lock_guard<std::mutex> g(mutex_);
    scripted_[endpoint].push_back(std::move(reply));
}

// With a count of 2 and "authorization_pending", a client's first two token requests get that
// error and the third is answered normally.
void CertServerDouble::enqueuePending(int count, const std::string& error) {
    for (int i = 0; i < count; ++i) enqueue(Endpoint::Token, Reply::json(400, "{\"error\":\"" + error + "\"}"));
}

// Without a value the token answer leaves out expires_in. Tokens already issued are not affected,
// and the server itself does not let access tokens expire.
void CertServerDouble::setAccessTokenLifetime(std::optional<std::int64_t> s) {
    std::lock_guard<std::mutex> g(mutex_);
    accessLifetime_ = s;
}
void CertServerDouble::setIssueRefreshToken(bool issue) {
    std::lock_guard<std::mutex> g(mutex_);
    issueRefresh_ = issue;
}
void CertServerDouble::setDeviceCodeLifetime(std::optional<std::int64_t> s) {
    std::lock_guard<std::mutex> g(mutex_);
    deviceCodeLifetime_ = s;
}
void CertServerDouble::setVerificationUriComplete(bool give) {
    std::lock_guard<std::mutex> g(mutex_);
    verificationComplete_ = give;
}
void CertServerDouble::setRevokeStatus(int status) {
    std::lock_guard<std::mutex> g(mutex_);
    revokeStatus_ = status;
}
// While this is set, each refresh that reaches the default answer is refused, but the tokens stay
// stored and work again once it is cleared.
void CertServerDouble::setRefreshTokensExpired(bool expired) {
    std::lock_guard<std::mutex> g(mutex_);
    refreshExpired_ = expired;
}
void CertServerDouble::setMaxClockSkew(std::int64_t seconds) {
    std::lock_guard<std::mutex> g(mutex_);
    maxSkew_ = seconds;
}

void CertServerDouble::setCertificateValidity(const std::string& interval) {
    std::lock_guard<std::mutex> g(mutex_);
    validity_ = interval;
}
// Lets a request without an Authorization header be signed. One that carries the header is still
// checked in full.
void CertServerDouble::setOpenSigning(bool open) {
    std::lock_guard<std::mutex> g(mutex_);
    openSigning_ = open;
}

// Identifies a key by its two coordinates. The dot does not occur in base64url, so two different
// pairs cannot give the same text.
std::string CertServerDouble::keyBinding(const nlohmann::json& jwk) {
    return jwk.value("x", std::string()) + "." + jwk.value("y", std::string());
}

// Makes the server accept tokens it did not issue itself, bound to the given key. They do not show
// up in the lists of issued tokens. The JSON is parsed before anything is stored, so a malformed
// key changes nothing.
void CertServerDouble::addToken(const std::string& accessToken, const std::optional<std::string>& refreshToken,
                                const std::string& publicJwkJson) {
    std::string binding = keyBinding(nlohmann::json::parse(publicJwkJson));
    std::lock_guard<std::mutex> g(mutex_);
    accessTokens_[accessToken] = binding;
    if (refreshToken) refreshTokens_[*refreshToken] = binding;
}

// Returns a copy made under the lock, because the server thread may append to the list at the same
// time.
std::vector<RecordedRequest> CertServerDouble::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

std::vector<RecordedRequest> CertServerDouble::requests(Endpoint endpoint) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.endpoint == endpoint) out.push_back(r);
    return out;
}

std::size_t CertServerDouble::count(Endpoint endpoint) const { return requests(endpoint).size(); }

std::vector<std::string> CertServerDouble::problems() const {
    std::lock_guard<std::mutex> g(mutex_);
    return problems_;
}
std::vector<std::string> CertServerDouble::issuedAccessTokens() const {
    std::lock_guard<std::mutex> g(mutex_);
    return issuedAccess_;
}
std::vector<std::string> CertServerDouble::issuedRefreshTokens() const {
    std::lock_guard<std::mutex> g(mutex_);
    return issuedRefresh_;
}

// The caller must already hold mutex_. Locking here would deadlock, since several callers add a
// problem in the middle of a locked section.
void CertServerDouble::problem(const std::string& text) { problems_.push_back(text); }

void CertServerDouble::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The short time-out lets the loop notice stop_ even when no client ever connects.
        int n = ::poll(&p, 1, 50);
        if (n <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv{30, 0};  // generous: a client under heavy load may be slow to send
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // An exception from one request, such as a Content-Length that is no number, becomes a
        // problem for the test to see. It must not leave the thread function, as that would end
        // the process.
        try {
            handleConnection(fd);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(mutex_);
            problem(std::string("double failed: ") + e.what());
        }
        ::close(fd);
    }
}

void CertServerDouble::handleConnection(int fd) {
    Conn c{fd, nullptr};
    if (tls_) {
        c.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
        SSL_set_fd(c.ssl, fd);
        // A failed handshake is not noted as a problem, since a client may rightly refuse the
        // self-signed certificate. The error queue belongs to the thread and is emptied, so old
        // errors do not confuse later TLS calls.
        if (SSL_accept(c.ssl) != 1) {
            ERR_clear_error();
            SSL_free(c.ssl);
            return;
        }
    }
    std::string data;
    char buf[16384];
    std::size_t headerEnd = std::string::npos;
    // Reads until the blank line that ends the headers. The loop gives up at the end of the stream
    // or once more than 1 MiB has come without it, and the request is then neither recorded nor
    // answered.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = c.read(buf, sizeof buf);
        if (n <= 0 || data.size() > (1 << 20)) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (headerEnd != std::string::npos) {
        RecordedRequest req;
        std::istringstream head(data.substr(0, headerEnd));
        std::string line;
        std::getline(head, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream rl(line);
        std::string version;
        rl >> req.method >> req.target >> version;
        // The path ends before the query string; without one, find gives npos and substr takes the
        // whole target.
        req.path = req.target.substr(0, req.target.find('?'));
        std::size_t contentLength = 0;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(name, value);
            if (lower(name) == "content-length") contentLength = std::stoul(value);
        }
        // Part of the body may have arrived together with the headers; the loop below reads only
        // the rest.
        req.body = data.substr(headerEnd + 4);
        // A body announced with 4 MiB or more is not read further, which bounds the memory a
        // request can take.
        while (req.body.size() < contentLength && contentLength < (4u << 20)) {
            int n = c.read(buf, sizeof buf);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        // Only the path decides here; wrong methods are turned down later by the answers that look
        // at them. Revoking is recognized by its prefix, because the rest of the path differs from
        // device to device.
        if (req.path == "/oauth2/device_authorization")
            req.endpoint = Endpoint::DeviceAuthorization;
        else if (req.path == "/oauth2/token")
            req.endpoint = Endpoint::Token;
        else if (req.path == "/api/v1/ssh/sign")
            req.endpoint = Endpoint::Sign;
        else if (req.path.rfind("/api/v1/devices/", 0) == 0)
            req.endpoint = Endpoint::Revoke;
        // Comes before the request is recorded, because it also fills in the result of the proof
        // check.
        Answer a = dispatch(req);
        req.status = a.hangUp ? 0 : a.status;
        {
            // The request is stored before the answer is written, so a test whose client has its
            // answer finds the request in the list without waiting.
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(req);
        }
        if (!a.hangUp) {
            std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
            // Answers with 204 or 304 have no body, so they get neither a content type nor a
            // length.
            if (a.status != 204 && a.status != 304) {
                if (!a.contentType.empty()) out += "Content-Type: " + a.contentType + "\r\n";
                out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
            }
            // Each connection carries one request, and the header tells the client not to send a
            // second one on it.
            out += "Connection: close\r\n\r\n";
            if (a.status != 204 && a.status != 304) out += a.body;
            c.write(out);
        }
    }
    if (c.ssl) {
        // Sends the closing alert without waiting for the client's, so a TLS client can tell a
        // complete answer from a broken connection.
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
    }
}

CertServerDouble::Answer CertServerDouble::dispatch(RecordedRequest& req) {
    std::optional<Reply> scripted;
    {
        // The lock ends with this block, because checkProof and the default answers take it
        // themselves.
        std::lock_guard<std::mutex> g(mutex_);
        auto& q = scripted_[req.endpoint];
        if (!q.empty()) {
            scripted = q.front();
            q.pop_front();
        }
    }
    if (!scripted) return defaultAnswer(req);
    // A scripted answer still has its proof checked and recorded.
    if (auto proof = req.header("DPoP")) {
        std::optional<std::string> token;
        // The 5 characters taken off are the scheme and its blank, "DPoP ". With any other scheme
        // the proof is checked as one sent without a token.
        if (auto auth = req.header("Authorization"); auth && auth->rfind("DPoP ", 0) == 0) token = auth->substr(5);
        std::string method = req.method;
        // The outcome is only recorded; the queued reply goes out even when the proof is wrong.
        req.dpop = checkProof(*proof, method, baseUrl() + req.path, token);
    }
    return Answer{scripted->status, scripted->body, scripted->contentType, scripted->hangUp};
}

// Checks a DPoP proof step by step: form, header, key, signature, claims, time and reuse. The
// first failure ends the check and is noted as a problem, and the result still holds whatever was
// decoded up to then.
DpopCheck CertServerDouble::checkProof(const std::string& proof, const std::string& method, const std::string& htu,
                                       const std::optional<std::string>& accessToken) {
    DpopCheck check;
    // Takes mutex_ itself, so it must not be called while the lock is held.
    auto fail = [&](const std::string& why) {
        check.valid = false;
        check.error = why;
        std::lock_guard<std::mutex> g(mutex_);
        problem("DPoP proof for " + method + " " + htu + ": " + why);
        return check;
    };
    try {
        auto d1 = proof.find('.');
        auto d2 = d1 == std::string::npos ? std::string::npos : proof.find('.', d1 + 1);
        // A compact JWS has exactly two dots, so both a lack of the second and a third one are
        // refused.
        if (d2 == std::string::npos || proof.find('.', d2 + 1) != std::string::npos) return fail("not a compact JWS");
        check.header = nlohmann::json::parse(b64urlDecodeText(proof.substr(0, d1)));
        check.claims = nlohmann::json::parse(b64urlDecodeText(proof.substr(d1 + 1, d2 - d1 - 1)));
        auto sig = common::rfc4648::decodeBase64Url(proof.substr(d2 + 1));
        const auto& h = check.header;
        const auto& c = check.claims;
        // Three members in total together with the three named ones leave no room for any other.
        if (!h.is_object() || h.size() != 3 || h.value("typ", "") != "dpop+jwt" || h.value("alg", "") != "ES256" ||
            !h.contains("jwk"))
            return fail("header must be exactly typ, alg, jwk");
        const auto& jwk = h.at("jwk");
        // The member "d" is the private part of an EC key, which must never leave the client.
        if (!jwk.is_object() || jwk.contains("d")) return fail("header jwk missing or holds a private part");
        if (jwk.value("kty", "") != "EC" || jwk.value("crv", "") != "P-256") return fail("jwk is not a P-256 EC key");
        check.keyBinding = keyBinding(jwk);
        if (!verifyEs256(jwk, proof.substr(0, d2), sig)) return fail("signature does not verify");
        // The claims are jti, htm, htu and iat, and ath as a fifth when the proof goes with an
        // access token. The exact count refuses an ath where no token is used.
        std::size_t expected = accessToken ? 5 : 4;
        if (!c.is_object() || c.size() != expected) return fail("unexpected set of claims: " + c.dump());
        if (!c.contains("jti") || !c.at("jti").is_string()) return fail("no jti");
        if (c.value("htm", "") != method) return fail("htm " + c.value("htm", "") + " != " + method);
        if (c.value("htu", "") != htu) return fail("htu " + c.value("htu", "") + " != " + htu);
        if (!c.contains("iat") || !c.at("iat").is_number_integer()) return fail("iat is not an integer");
        std::int64_t skew;
        {
            std::lock_guard<std::mutex> g(mutex_);
            skew = maxSkew_;
        }
        // The difference counts in both directions, so an iat in the future is refused just as one
        // in the past.
        if (std::llabs(c.at("iat").get<std::int64_t>() - nowSeconds()) > skew) return fail("iat too far from now");
        if (accessToken && c.value("ath", "") != sha256b64url(*accessToken)) return fail("ath does not match the token");
        {
            std::lock_guard<std::mutex> g(mutex_);
            // This test comes last, so a proof refused for another reason does not use up its jti.
            // The lock is already held, which is why the problem is added directly and not through
            // fail.
            if (!seenJti_.insert(c.at("jti").get<std::string>()).second) {
                problem("DPoP proof for " + method + " " + htu + ": jti reused");
                check.error = "jti reused";
                return check;
            }
        }
        check.valid = true;
        return check;
    } catch (const std::exception& e) {
        // Parts that are not JSON, or members of the wrong type, end here as an ordinary refusal.
        return fail(std::string("undecodable: ") + e.what());
    }
}

// Makes an access token, and a refresh token if that is switched on, both bound to the key of the
// proof. The counter keeps the names apart, as in "at-3-1700000000" and "rt-3". It locks by
// itself, so callers must have released mutex_.
nlohmann::json CertServerDouble::issueTokens(const std::string& binding) {
    std::lock_guard<std::mutex> g(mutex_);
    ++counter_;
    nlohmann::json out;
    std::string at = "at-" + std::to_string(counter_) + "-" + std::to_string(nowSeconds());
    out["access_token"] = at;
    out["token_type"] = "DPoP";
    accessTokens_[at] = binding;
    issuedAccess_.push_back(at);
    if (accessLifetime_) out["expires_in"] = *accessLifetime_;
    if (issueRefresh_) {
        std::string rt = "rt-" + std::to_string(counter_);
        out["refresh_token"] = rt;
        refreshTokens_[rt] = binding;
        issuedRefresh_.push_back(rt);
    }
    return out;
}

CertServerDouble::Answer CertServerDouble::defaultAnswer(RecordedRequest& req) {
    switch (req.endpoint) {
        case Endpoint::DeviceAuthorization: {
            if (req.method != "POST") return Answer{405, "{}"};
            nlohmann::json out;
            std::lock_guard<std::mutex> g(mutex_);
            std::string code = "device-code-" + std::to_string(++counter_);
            // The code can be redeemed at once, as no approval by a user is modelled. A test that
            // wants the client to wait queues pending replies first.
            deviceCodes_.insert(code);
            out["device_code"] = code;
            out["user_code"] = "WXYZ-1234";
            out["verification_uri"] = baseUrl() + "/device";
            if (verificationComplete_) out["verification_uri_complete"] = baseUrl() + "/device?user_code=WXYZ-1234";
            if (deviceCodeLifetime_) out["expires_in"] = *deviceCodeLifetime_;
            out["interval"] = 5;
            return Answer{200, out.dump()};
        }
        case Endpoint::Token: return tokenAnswer(req);
        case Endpoint::Sign: return signAnswer(req);
        case Endpoint::Revoke: return revokeAnswer(req);
        case Endpoint::Other: break;
    }
    return Answer{404, R"({"error":"not_found"})"};
}

CertServerDouble::Answer CertServerDouble::tokenAnswer(RecordedRequest& req) {
    auto proof = req.header("DPoP");
    if (!proof) {
        std::lock_guard<std::mutex> g(mutex_);
        problem("token request without DPoP proof");
        return Answer{400, R"({"error":"invalid_dpop_proof"})"};
    }
    // No access token exists at this point, so the proof must have four claims and no ath.
    req.dpop = checkProof(*proof, req.method, baseUrl() + req.path, std::nullopt);
    if (!req.dpop->valid) return Answer{400, R"({"error":"invalid_dpop_proof"})"};
    std::string grant = req.formValue("grant_type").value_or("");
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        std::string code = req.formValue("device_code").value_or("");
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (!deviceCodes_.count(code)) return Answer{400, R"({"error":"invalid_grant"})"};
            // A device code works once; a second request with it gets invalid_grant. The block
            // ends before issueTokens, which locks again.
            deviceCodes_.erase(code);
        }
        return Answer{200, issueTokens(req.dpop->keyBinding).dump()};
    }
    if (grant == "refresh_token") {
        std::string rt = req.formValue("refresh_token").value_or("");
        {
            std::lock_guard<std::mutex> g(mutex_);
            // This is tested ahead of the lookup, so even an unknown refresh token is reported as
            // expired while the setting is on.
            if (refreshExpired_)
                return Answer{400, R"({"error":"invalid_grant","error_description":"Refresh token has expired"})"};
            auto it = refreshTokens_.find(rt);
            if (it == refreshTokens_.end()) return Answer{400, R"({"error":"invalid_grant"})"};
            // A refresh with another key is refused, but the token stays stored, so its rightful
            // key can still use it.
            if (it->second != req.dpop->keyBinding) {
                problem("refresh with a key other than the one the token is bound to");
                return Answer{400, R"({"error":"invalid_dpop_proof"})"};
            }
            // Refresh tokens are used up by a refresh. The client goes on with the one in the new
            // answer, and has none if issuing them is switched off.
            refreshTokens_.erase(it);
        }
        return Answer{200, issueTokens(req.dpop->keyBinding).dump()};
    }
    return Answer{400, R"({"error":"unsupported_grant_type"})"};
}

// Returns an empty string when the request may go on, otherwise the reason. The callers note the
// reason as a problem, so a bad proof appears twice: once from checkProof and once from here.
std::string CertServerDouble::checkAuthorization(RecordedRequest& req) {
    auto auth = req.header("Authorization");
    auto proof = req.header("DPoP");
    if (!auth || auth->rfind("DPoP ", 0) != 0) return "no DPoP authorization";
    std::string token = auth->substr(5);
    if (!proof) return "no DPoP proof";
    req.dpop = checkProof(*proof, req.method, baseUrl() + req.path, token);
    if (!req.dpop->valid) return "invalid proof: " + req.dpop->error;
    std::lock_guard<std::mutex> g(mutex_);
    auto it = accessTokens_.find(token);
    if (it == accessTokens_.end()) return "unknown access token";
    // The token must come with a proof by the key it was issued for, so a valid proof by another
    // key is not enough.
    if (it->second != req.dpop->keyBinding) return "token presented with another key";
    return "";
}

void CertServerDouble::ensureCa() {
    // The lock is held while ssh-keygen runs, because the test thread may ask for the CA key just
    // as the server thread signs; without it both could create the same file.
    std::lock_guard<std::mutex> g(mutex_);
    if (caReady_) return;
    if (runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarvel-test-ca", "-f", dir_.file("ca")}) != 0)
        throw std::runtime_error("ssh-keygen could not make the test CA");
    // Set only after success, so a later call tries again if ssh-keygen failed.
    caReady_ = true;
}

std::string CertServerDouble::caPublicKeyPath() {
    ensureCa();
    return dir_.file("ca.pub");
}

// Gives the first line of the file without its line end, and makes the CA if there is none yet.
std::string CertServerDouble::caPublicKey() {
    std::ifstream in(caPublicKeyPath());
    std::string line;
    std::getline(in, line);
    return line;
}

CertServerDouble::Answer CertServerDouble::signAnswer(RecordedRequest& req) {
    bool open;
    std::string validity;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Both settings are read in one locked section, which ends before checkAuthorization takes
        // the lock.
        open = openSigning_ && !req.hasHeader("Authorization");
        validity = validity_;
    }
    if (std::string problemText = open ? "" : checkAuthorization(req); !problemText.empty()) {
        std::lock_guard<std::mutex> g(mutex_);
        problem("sign: " + problemText);
        return Answer{401, R"({"error":"invalid_token"})"};
    }
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(req.body);
    } catch (const std::exception&) {
        return Answer{400, R"({"error":"malformed request"})"};
    }
    // The types are tested before the values are read, so a wrong type gives a 400 and not an
    // exception that closes the connection without an answer.
    if (!body.is_object() || !body.contains("public_key") || !body.at("public_key").is_string() ||
        !body.contains("principal") || !body.at("principal").is_string())
        return Answer{400, R"({"error":"public_key and principal are required"})"};
    ensureCa();
    int n;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The counter is shared with tokens and device codes, so file names are unique within the
        // server but not consecutive.
        n = ++counter_;
    }
    std::string keyPath = dir_.file("request-" + std::to_string(n) + ".pub");
    {
        // The stream is closed at the end of this block, which puts the key on disk before
        // ssh-keygen reads it.
        std::ofstream out(keyPath);
        out << body.at("public_key").get<std::string>() << "\n";
    }
    std::string principal = body.at("principal").get<std::string>();
    // ssh-keygen is what judges the key: if it refuses the file for any reason, the client gets a
    // 400. On success it writes the certificate beside the input, so "request-7.pub" gives
    // "request-7-cert.pub".
    if (runProgram({"ssh-keygen", "-q", "-s", dir_.file("ca"), "-I", "tarvel-double-" + std::to_string(n), "-n",
                    principal, "-V", validity, keyPath}) != 0)
        return Answer{400, R"({"error":"invalid public key"})"};
    std::ifstream in(dir_.file("request-" + std::to_string(n) + "-cert.pub"));
    std::string cert;
    std::getline(in, cert);
    nlohmann::json out;
    // getline dropped the line end, so it is put back to give the text of a certificate file.
    out["certificate"] = cert + "\n";
    return Answer{200, out.dump()};
}

// Answers with the status the test has set, after the method and the authorization were checked.
// The stored tokens are not touched, so they go on working after a revoke.
CertServerDouble::Answer CertServerDouble::revokeAnswer(RecordedRequest& req) {
    if (req.method != "DELETE") return Answer{405, "{}"};
    if (std::string problemText = checkAuthorization(req); !problemText.empty()) {
        std::lock_guard<std::mutex> g(mutex_);
        problem("revoke: " + problemText);
        return Answer{401, R"({"error":"invalid_token"})"};
    }
    int status;
    {
        std::lock_guard<std::mutex> g(mutex_);
        status = revokeStatus_;
    }
    if (status == 204) return Answer{204, ""};
    if (status == 404) return Answer{404, R"({"error":"not_found"})"};
    return Answer{status, R"({"status":"done"})"};
}

}  // namespace quorlin::test
