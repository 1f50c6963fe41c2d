// The one gate to the cryptography provider (OpenSSL): per-algorithm provider lookup, key
// factories and signature engines by name, the platform names of EC and RSA-OAEP, and the
// process-wide secure random source. RC4 and Blowfish live in OpenSSL's legacy provider, which is
// loaded into a library context of its own.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/ssh/components/SshSecureRandomGenerator.h"
#include "common/util/OpenSsl.h"

namespace quorlin::common {

class VaskProvider {
public:
    // A provider configured for one algorithm name. None is ever configured in this build.
    struct Provider {
        std::string name;
        OSSL_LIB_CTX* libraryContext = nullptr;
    };

    static constexpr const char* ecAlgorithm = "EC";
    static constexpr const char* rsaOaepSha256Transformation = "RSA/None/OAEPWithSHA256AndMGF1Padding";
    static constexpr const char* rsaOaepSha1Transformation = "RSA/None/OAEPWithSHA1AndMGF1Padding";

    // The provider configured for exactly that name; always none here.
    static const Provider* getProviderForAlgorithm(const std::string& algorithm);
    // Registration of an override; a native build leaves the table alone (logs a WARN line).
    static void initializeProviderForAlgorithm(const std::string& algorithm, const Provider& provider);

    // A key context of the provider for an algorithm ("RSA", "EC", "Ed25519", ...).
    // Raises NoSuchAlgorithmException when the provider does not know it.
    static EvpPkeyCtxPtr getKeyFactory(const std::string& algorithm);

    // A signature engine: a digest context plus the digest its name selects ("SHA256WithRSA" ->
    // SHA-256); the Edwards-curve names ("Ed25519", "Ed448") select no digest.
    struct Signature {
        std::string algorithm;
        EvpMdCtxPtr context;
        const EVP_MD* digest = nullptr;  // null for one-shot Edwards-curve signatures
        EvpMdPtr ownedDigest;
    };
    static Signature getSignature(const std::string& algorithm);

    // The shared secure random source (one object for the whole process; thread-safe).
    static SshSecureRandomGenerator& getSecureRandom();

    // The OpenSSL library context that serves a platform algorithm: the legacy context for RC4
    // and Blowfish (null when the legacy provider cannot be loaded), else the default (null ctx).
    static OSSL_LIB_CTX* legacyContext();
    static bool legacyAvailable();
};

}  // namespace quorlin::common
