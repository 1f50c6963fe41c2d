/*
 * Checks the DPoP proofs a DpopSigner makes and the private JWK through which its key is stored
 * and loaded again. Proofs are taken apart at their dots and read as JSON, while a helper from the
 * test support verifies the signature with the key in the header. The remaining tests cover the
 * token hash, the trimming of the target URL and the errors for unusable keys.
 */
#include "lib/DpopSigner.h"

#include "common/util/Exceptions.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/util/Rfc4648.h"
#include "support/CertServerDouble.h"

namespace quorlin::lib {
namespace {
using nlohmann::json;

// Returns header and claims of a compact JWS without looking at the signature; input with fewer
// than two dots is not handled.
std::pair<json, json> decode(const std::string& proof) {
    auto d1 = proof.find('.');
    auto d2 = proof.find('.', d1 + 1);
    auto h = common::rfc4648::decodeBase64Url(proof.substr(0, d1));
    auto c = common::rfc4648::decodeBase64Url(proof.substr(d1 + 1, d2 - d1 - 1));
    return {json::parse(std::string(h.begin(), h.end())), json::parse(std::string(c.begin(), c.end()))};
}

// Comparing whole sets of names makes an additional member fail as well as a missing one.
std::set<std::string> keys(const json& j) {
    std::set<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
    return out;
}

TEST(DpopSigner, ProofHasExactlyTheSpecifiedMembersAndVerifies) {
    auto signer = DpopSigner::generate();
    EXPECT_EQ(signer.getKeyId().size(), 36u);
    std::string proof = signer.createProof("post", "https://h/oauth2/token?x=1#f");
    EXPECT_TRUE(test::verifyJwsWithHeaderKey(proof));
    auto [header, claims] = decode(proof);
    EXPECT_EQ(keys(header), (std::set<std::string>{"typ", "alg", "jwk"}));
    EXPECT_EQ(header["typ"], "dpop+jwt");
    EXPECT_EQ(header["alg"], "ES256");
    // "d" is the private part of an EC key and must not travel in a proof.
    EXPECT_FALSE(header["jwk"].contains("d"));
    EXPECT_EQ(header["jwk"]["kid"], signer.getKeyId());
    EXPECT_EQ(keys(claims), (std::set<std::string>{"jti", "htm", "htu", "iat"}));
    EXPECT_EQ(claims["htm"], "POST");
    EXPECT_EQ(claims["htu"], "https://h/oauth2/token");
    EXPECT_TRUE(claims["iat"].is_number_integer());
    // Each proof needs its own jti, even from the same signer.
    EXPECT_NE(decode(signer.createProof("POST", "https://h")).second["jti"], claims["jti"]);
}

TEST(DpopSigner, AthOnlyForNonBlankTokens) {
    auto signer = DpopSigner::generate();
    // Absent, empty and blank tokens are treated alike: the claim is left out, not computed over
    // an empty text.
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("   ")})
        EXPECT_FALSE(decode(signer.createProof("GET", "https://h", blank)).second.contains("ath"));
    auto claims = decode(signer.createProof("DELETE", "https://h/x", std::string("token-1"))).second;
    // SHA-256("token-1"), unpadded base64url.
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest("token-1", 7, md, &len, EVP_sha256(), nullptr);
    EXPECT_EQ(claims["ath"], common::rfc4648::encodeBase64Url(std::span<const std::uint8_t>(md, 32)));
    // 32 bytes are 256 bits; at six bits a character that makes 43 characters without padding.
    EXPECT_EQ(claims["ath"].get<std::string>().size(), 43u);
    // A character outside ASCII counts as one "?".
    EXPECT_EQ(DpopSigner::computeAth("t\xc3\xa9"), DpopSigner::computeAth("t?"));
}

TEST(DpopSigner, NormalizeHtuCutsAtFirstQueryOrFragment) {
    EXPECT_EQ(DpopSigner::normalizeHtu("https://h/oauth2/token?x=1#f"), "https://h/oauth2/token");
    // The "#" comes before the "?" here, so cutting only at the query would leave "#f" behind.
    EXPECT_EQ(DpopSigner::normalizeHtu("https://h/a#f?x"), "https://h/a");
    // Nothing else is normalised: the case of the host, the default port and the final slash all
    // stay.
    EXPECT_EQ(DpopSigner::normalizeHtu("https://H:443/a/"), "https://H:443/a/");
}

TEST(DpopSigner, PrivateJwkRoundTripKeepsKeyAndId) {
    auto signer = DpopSigner::generate();
    auto jwk = json::parse(signer.toPrivateKeyJwkJson());
    EXPECT_EQ(jwk["kty"], "EC");
    EXPECT_EQ(jwk["crv"], "P-256");
    // A P-256 private key always takes 32 bytes, with leading zeros where needed.
    EXPECT_EQ(common::rfc4648::decodeBase64Url(jwk["d"].get<std::string>()).size(), 32u);
    auto back = DpopSigner::fromPrivateKeyJwk(signer.toPrivateKeyJwkJson());
    EXPECT_EQ(back.getKeyId(), signer.getKeyId());
    auto header = decode(back.createProof("POST", "https://h")).first;
    EXPECT_EQ(header["jwk"]["x"], jwk["x"]);
    EXPECT_EQ(header["jwk"]["y"], jwk["y"]);
    EXPECT_TRUE(test::verifyJwsWithHeaderKey(back.createProof("POST", "https://h")));
}

TEST(DpopSigner, RefusedJwks) {
    auto jwk = json::parse(DpopSigner::generate().toPrivateKeyJwkJson());
    // Without "d" the JWK is a well-formed public key, so it gets its own message and error type,
    // not the general parse error.
    json pub = jwk;
    pub.erase("d");
    try {
        DpopSigner::fromPrivateKeyJwk(pub.dump());
        FAIL();
    } catch (const common::IllegalArgumentException& e) {
        EXPECT_EQ(*e.getMessage(), "JWK does not contain a private key");
    }
    json shortX = jwk;
    // "AAAA" decodes to three bytes, too few for a P-256 coordinate.
    shortX["x"] = "AAAA";
    for (const std::string& bad :
         {std::string("{}"), std::string("not json"), std::string(R"({"kty":"RSA","n":"AQAB","e":"AQAB","d":"AQAB"})"),
          shortX.dump()}) {
        try {
            DpopSigner::fromPrivateKeyJwk(bad);
            ADD_FAILURE() << bad;
        } catch (const common::IllegalStateException& e) {
            EXPECT_EQ(*e.getMessage(), "Failed to parse DPoP key JWK") << bad;
            // The message is the same for all four inputs, so the cause is the only place that can
            // tell them apart.
            EXPECT_TRUE(e.getCause());
        }
    }
    // A point that is not on P-256 is refused when the key is imported.
    json offCurve = jwk;
    auto y = common::rfc4648::decodeBase64Url(jwk["y"].get<std::string>());
    // Flipping the lowest bit keeps the length at 32 bytes. The JWK therefore still parses, and
    // the refusal is the key error, not the parse error.
    y[31] ^= 1;
    offCurve["y"] = common::rfc4648::encodeBase64Url(y);
    try {
        DpopSigner::fromPrivateKeyJwk(offCurve.dump());
        FAIL();
    } catch (const common::IllegalArgumentException& e) {
        EXPECT_EQ(*e.getMessage(), "Invalid EC key");
    }
}

}  // namespace
}  // namespace quorlin::lib
