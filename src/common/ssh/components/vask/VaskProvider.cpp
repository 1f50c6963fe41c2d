/*
 * Fetches OpenSSL key contexts and digests by name from the default library context, and turns a
 * failed fetch into NoSuchAlgorithmException. Two function-local statics hold the shared state:
 * the random source and a separate context with the legacy provider. C++ builds each on first use,
 * once even when threads compete. Provider overrides are not stored, so a lookup after a
 * registration still finds nothing.
 */
#include "common/ssh/components/vask/VaskProvider.h"

#include <openssl/provider.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/logger/Log.h"
#include "common/util/Exceptions.h"
#include "common/util/SecureRandom.h"

namespace quorlin::common {

namespace {

class SharedSecureRandom final : public SshSecureRandomGenerator {
public:
    void nextBytes(std::span<std::uint8_t> bytes) override { SecureRandom::nextBytes(bytes); }
    std::int32_t nextInt() override { return static_cast<std::int32_t>(SecureRandom::nextInt()); }
};

// Either ctx is null or the legacy provider is loaded into it; a failed load frees the context
// again. Loading a provider explicitly stops OpenSSL from adding the default one by itself, so
// this context serves legacy algorithms only.
struct LegacyContext {
    OSSL_LIB_CTX* ctx = nullptr;
    LegacyContext() {
        ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr) return;
        if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
            OSSL_LIB_CTX_free(ctx);
            ctx = nullptr;
        }
    }
};

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

const VaskProvider::Provider* VaskProvider::getProviderForAlgorithm(const std::string&) { return nullptr; }

void VaskProvider::initializeProviderForAlgorithm(const std::string&, const Provider&) {
    Log::warn("Leaving provider configuration as running a native build.");
}

EvpPkeyCtxPtr VaskProvider::getKeyFactory(const std::string& algorithm) {
    if (Log::isTraceEnabled()) Log::trace("Getting key factory algorithm {} from default provider", algorithm);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm.c_str(), nullptr));
    if (!ctx) throw NoSuchAlgorithmException(algorithm + " KeyFactory not available");
    return ctx;
}

VaskProvider::Signature VaskProvider::getSignature(const std::string& algorithm) {
    if (Log::isTraceEnabled()) Log::trace("Getting signature algorithm {} from default provider", algorithm);
    Signature s;
    s.algorithm = algorithm;
    s.context.reset(EVP_MD_CTX_new());
    if (!s.context) throw NoSuchAlgorithmException(algorithm + " Signature not available");
    const std::string l = lower(algorithm);
    // These schemes hash the message internally, so they return before the digest lookup with
    // digest still null.
    if (l == "ed25519" || l == "ed448") return s;
    auto with = l.find("with");
    if (with == std::string::npos) throw NoSuchAlgorithmException(algorithm + " Signature not available");
    // The digest is the text before the first "with", in any letter case: "SHA512withECDSA" gives
    // "sha512". What follows "with" is not checked here.
    std::string digest = l.substr(0, with);
    static const std::pair<const char*, const char*> names[] = {
        {"sha1", "SHA1"}, {"sha256", "SHA256"}, {"sha384", "SHA384"}, {"sha512", "SHA512"}, {"md5", "MD5"}};
    const char* md = nullptr;
    for (const auto& [k, v] : names)
        if (digest == k) md = v;
    if (md == nullptr) throw NoSuchAlgorithmException(algorithm + " Signature not available");
    s.ownedDigest.reset(EVP_MD_fetch(nullptr, md, nullptr));
    if (!s.ownedDigest) throw NoSuchAlgorithmException(algorithm + " Signature not available");
    // digest only borrows from ownedDigest. Moving the Signature keeps the pointer valid, since
    // the fetched object itself stays where it is.
    s.digest = s.ownedDigest.get();
    return s;
}

SshSecureRandomGenerator& VaskProvider::getSecureRandom() {
    static SharedSecureRandom source;
    return source;
}

OSSL_LIB_CTX* VaskProvider::legacyContext() {
    static LegacyContext legacy;
    return legacy.ctx;
}

bool VaskProvider::legacyAvailable() { return legacyContext() != nullptr; }

}  // namespace quorlin::common
