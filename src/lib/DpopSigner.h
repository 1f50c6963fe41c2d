// DPoP proofs (RFC 9449): one P-256 key per device and server, proofs as ES256 compact JWS.
#pragma once

#include <memory>
#include <optional>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace quorlin::lib {

class DpopSigner {
public:
    // A new signer with a fresh P-256 key and a random key id.
    static DpopSigner generate();
    // A signer for a private EC JWK as written by toPrivateKeyJwkJson.
    static DpopSigner fromPrivateKeyJwk(const std::string& json);

    const std::string& getKeyId() const { return keyId_; }
    std::string toPrivateKeyJwkJson() const;
    // The public JWK as compact JSON ("kty", "crv", "kid", "x", "y").
    std::string toPublicKeyJwkJson() const;

    std::string createProof(const std::string& method, const std::string& url) const;
    std::string createProof(const std::string& method, const std::string& url,
                            const std::optional<std::string>& accessToken) const;

    // The "htu" of a request address: the text before the first "?" or "#".
    static std::string normalizeHtu(const std::string& url);
    // Unpadded base64url SHA-256 of the token's characters taken as US-ASCII.
    static std::string computeAth(const std::string& accessToken);

private:
    DpopSigner() = default;
    std::string keyId_;
    std::string x_, y_, d_;  // base64url coordinates and private value, 32 bytes each
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace quorlin::lib
