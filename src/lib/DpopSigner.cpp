/*
 * Holds one P-256 key pair and signs a short-lived proof for each HTTP request with it. A signer
 * comes either from fresh key generation or from a stored private JWK, and both ways fill the same
 * state: the key handle for signing and the base64url texts for writing JWKs. A proof embeds the
 * public JWK in its header, so the receiver can check the signature without looking the key up.
 * OpenSSL does the cryptography, and its DER signatures are converted to the fixed-width form that
 * JWS uses.
 */
#include "lib/DpopSigner.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/Exceptions.h"
#include "common/util/OpenSsl.h"
#include "common/util/Rfc4648.h"
#include "common/util/SecretBytes.h"
#include "common/util/Text.h"
#include "common/util/Uuid.h"
#include "lib/Clock.h"

namespace quorlin::lib {
using common::IllegalArgumentException;
using common::IllegalStateException;
using common::rfc4648::decodeBase64Url;
using common::rfc4648::encodeBase64Url;
using common::text::bytesOf;

namespace {
[[noreturn]] void providerFailure(const std::string& what) { throw IllegalStateException(what); }

// Fixed width matters because JWK coordinates and JWS signature halves have no length field. A
// value that needs only 31 bytes gets one leading zero byte, whereas a minimal encoding would
// shift whatever follows it.
std::vector<std::uint8_t> padded(const BIGNUM* bn) {
    std::vector<std::uint8_t> out(32);
    if (BN_bn2binpad(bn, out.data(), 32) != 32) providerFailure("EC value does not fit in 32 bytes");
    return out;
}

// The key of the JWK members, imported by the shared key code (which checks that the point lies
// on P-256).
common::VaskKey buildKey(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                         const common::SecretBytes& d) {
    std::vector<std::uint8_t> point;
    // 0x04 marks an uncompressed point, so the import sees 65 bytes: the marker, 32 of x and 32 of
    // y.
    point.push_back(0x04);
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    try {
        return common::vask::ecPrivate("prime256v1", common::BigInteger::fromUnsigned(d.span()),
                                       std::span<const std::uint8_t>(point));
    } catch (const common::InvalidKeySpecException&) {
        throw IllegalArgumentException("Invalid EC key");
    }
}

// Reads one 32-byte member, used for x, y and d alike. Absent, non-text, badly encoded and wrongly
// sized values each get their own message, which names the member but does not show its value.
std::vector<std::uint8_t> coordinate(const nlohmann::json& jwk, const char* name) {
    if (!jwk.contains(name) || !jwk.at(name).is_string())
        throw common::JsonException(std::string("Missing EC member \"") + name + "\"");
    std::vector<std::uint8_t> v;
    try {
        v = decodeBase64Url(jwk.at(name).get<std::string>());
    } catch (const IllegalArgumentException&) {
        throw common::JsonException(std::string("EC member \"") + name + "\" is not base64url", std::current_exception());
    }
    if (v.size() != 32) throw common::JsonException(std::string("EC member \"") + name + "\" is not 32 bytes");
    return v;
}

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw IllegalStateException("SHA-256 digest failed");
    return out;
}
}  // namespace

DpopSigner DpopSigner::generate() {
    try {
        DpopSigner s;
        s.keyId_ = common::randomUuid();
        EVP_PKEY* raw = EVP_EC_gen("P-256");
        if (!raw) providerFailure("EC key generation failed");
        // The handle is owned from here on; raw is still used below, but only as a borrowed
        // pointer that must not be freed.
        s.key_ = common::vask::adopt(raw);
        BIGNUM* bx = nullptr;
        BIGNUM* by = nullptr;
        BIGNUM* bd = nullptr;
        bool ok = EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_EC_PUB_X, &bx) == 1 &&
                  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_EC_PUB_Y, &by) == 1 &&
                  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_PRIV_KEY, &bd) == 1;
        // The owners take the numbers before the result is tested, so that a read that fails
        // halfway still releases those already allocated. The plain pointers stay usable while
        // these owners live.
        common::BignumPtr fx(bx), fy(by), fd(bd);
        if (!ok) providerFailure("Cannot read the generated EC key");
        s.x_ = encodeBase64Url(padded(bx));
        s.y_ = encodeBase64Url(padded(by));
        common::SecretBytes d(padded(bd));
        s.d_ = encodeBase64Url(d.span());
        return s;
    } catch (...) {
        throw IllegalStateException("Failed to generate DPoP key pair", std::current_exception());
    }
}

// Rebuilds a signer from its stored text. An IllegalArgumentException, such as for a missing
// private value or a point the import refuses, reaches the caller unchanged; other failures are
// wrapped in an IllegalStateException that carries the cause.
DpopSigner DpopSigner::fromPrivateKeyJwk(const std::string& json) {
    try {
        nlohmann::json jwk = nlohmann::json::parse(json);
        if (!jwk.is_object()) throw common::JsonException("JWK is not a JSON object");
        if (!jwk.contains("kty") || jwk.at("kty") != "EC") throw common::JsonException("JWK is not an EC key");
        if (!jwk.contains("crv") || jwk.at("crv") != "P-256") throw common::JsonException("JWK curve is not P-256");
        auto x = coordinate(jwk, "x");
        auto y = coordinate(jwk, "y");
        // Tested apart from the other members so that a public JWK gets a message of its own.
        if (!jwk.contains("d")) throw IllegalArgumentException("JWK does not contain a private key");
        common::SecretBytes d(coordinate(jwk, "d"));
        DpopSigner s;
        // The key id is optional; without it the id stays empty and is written that way by both
        // JWK methods.
        if (jwk.contains("kid")) {
            if (!jwk.at("kid").is_string()) throw common::JsonException("JWK member \"kid\" is not a string");
            s.keyId_ = jwk.at("kid").get<std::string>();
        }
        s.key_ = buildKey(x, y, d);
        s.x_ = encodeBase64Url(x);
        s.y_ = encodeBase64Url(y);
        s.d_ = encodeBase64Url(d.span());
        return s;
    } catch (const IllegalArgumentException&) {
        throw;
    } catch (...) {
        throw IllegalStateException("Failed to parse DPoP key JWK", std::current_exception());
    }
}

std::string DpopSigner::toPrivateKeyJwkJson() const {
    // The ordered type writes members in the order they are set; the plain json type would sort
    // them by name.
    nlohmann::ordered_json j;
    j["kty"] = "EC";
    j["d"] = d_;
    j["crv"] = "P-256";
    j["kid"] = keyId_;
    j["x"] = x_;
    j["y"] = y_;
    return j.dump();
}

// Leaves the private value out, because this text travels in the header of each proof.
std::string DpopSigner::toPublicKeyJwkJson() const {
    nlohmann::ordered_json j;
    j["kty"] = "EC";
    j["crv"] = "P-256";
    j["kid"] = keyId_;
    j["x"] = x_;
    j["y"] = y_;
    return j.dump();
}

std::string DpopSigner::createProof(const std::string& method, const std::string& url) const {
    return createProof(method, url, std::nullopt);
}

// Builds header and claims, signs their encoded text with ES256 and joins the three parts with
// dots. Whatever fails on the way surfaces as one IllegalStateException with the cause attached.
std::string DpopSigner::createProof(const std::string& method, const std::string& url,
                                    const std::optional<std::string>& accessToken) const {
    try {
        nlohmann::ordered_json header;
        header["typ"] = "dpop+jwt";
        header["alg"] = "ES256";
        // Parsed back so that the key is nested as a JSON object and not as a quoted string.
        header["jwk"] = nlohmann::ordered_json::parse(toPublicKeyJwkJson());
        nlohmann::ordered_json claims;
        // A new id for each proof lets a receiver tell a repeated proof from a new one.
        claims["jti"] = common::randomUuid();
        claims["htm"] = common::text::toUpperAscii(method);
        claims["htu"] = normalizeHtu(url);
        claims["iat"] = Clock::nowSeconds();
        // Ties the proof to one access token by its hash; a token refresh has none to tie and
        // leaves the claim out.
        if (accessToken && !common::text::isBlank(*accessToken)) claims["ath"] = computeAth(*accessToken);
        // The signature covers exactly this text, so the same string is returned below and not
        // serialised a second time.
        std::string signingInput = encodeBase64Url(bytesOf(header.dump())) + "." + encodeBase64Url(bytesOf(claims.dump()));

        common::EvpMdCtxPtr md(EVP_MD_CTX_new());
        std::size_t derLen = 0;
        if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(md.get(), nullptr, &derLen, bytesOf(signingInput).data(), signingInput.size()) != 1)
            providerFailure("ES256 signing failed");
        std::vector<std::uint8_t> der(derLen);
        // Sets derLen to the real size, which can be smaller than the buffer; the decoding below
        // therefore goes by derLen and not by der.size().
        if (EVP_DigestSign(md.get(), der.data(), &derLen, bytesOf(signingInput).data(), signingInput.size()) != 1)
            providerFailure("ES256 signing failed");
        // The decoder advances the pointer it is given, so it gets a copy.
        const unsigned char* p = der.data();
        common::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
        if (!sig) providerFailure("ES256 signature decoding failed");
        // DER integers vary in length, but JWS wants r and s at 32 bytes each, one after the
        // other: 64 bytes, or 86 base64url characters. Both numbers belong to sig and are not
        // freed here.
        auto r = padded(ECDSA_SIG_get0_r(sig.get()));
        auto s = padded(ECDSA_SIG_get0_s(sig.get()));
        r.insert(r.end(), s.begin(), s.end());
        return signingInput + "." + encodeBase64Url(r);
    } catch (...) {
        throw IllegalStateException("Failed to create DPoP proof", std::current_exception());
    }
}

std::string DpopSigner::normalizeHtu(const std::string& url) {
    // "/a?x=1#y" becomes "/a"; text without either character is returned whole.
    auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

std::string DpopSigner::computeAth(const std::string& accessToken) {
    try {
        std::string ascii;
        ascii.reserve(accessToken.size());
        for (unsigned char c : accessToken) {
            if (c < 0x80)
                ascii += static_cast<char>(c);
            else if ((c & 0xC0) != 0x80)
                ascii += '?';  // one "?" per character outside ASCII
        }
        return encodeBase64Url(sha256(bytesOf(ascii)));
    } catch (...) {
        throw IllegalStateException("SHA-256 unavailable", std::current_exception());
    }
}

}  // namespace quorlin::lib
