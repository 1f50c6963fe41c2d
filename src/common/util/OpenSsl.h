// Owners of OpenSSL objects: std::unique_ptr with the object's own free function as deleter, one
// alias per type, declared once here. Types that can hold secrets are freed with their clearing
// variant (BN_clear_free, EC_POINT_clear_free); an EVP_PKEY wipes its private half when freed.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace quorlin::common {

// A deleter that calls Free, the OpenSSL function that releases the object.
template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

using EvpCipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;
using EvpCipherPtr = OpenSslPtr<EVP_CIPHER, &EVP_CIPHER_free>;
using EvpMdCtxPtr = OpenSslPtr<EVP_MD_CTX, &EVP_MD_CTX_free>;
using EvpMdPtr = OpenSslPtr<EVP_MD, &EVP_MD_free>;
using EvpMacPtr = OpenSslPtr<EVP_MAC, &EVP_MAC_free>;
using EvpMacCtxPtr = OpenSslPtr<EVP_MAC_CTX, &EVP_MAC_CTX_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, &EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using BignumPtr = OpenSslPtr<BIGNUM, &BN_clear_free>;
using BnCtxPtr = OpenSslPtr<BN_CTX, &BN_CTX_free>;
using EcGroupPtr = OpenSslPtr<EC_GROUP, &EC_GROUP_free>;
using EcPointPtr = OpenSslPtr<EC_POINT, &EC_POINT_clear_free>;
using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, &ECDSA_SIG_free>;
using ParamBldPtr = OpenSslPtr<OSSL_PARAM_BLD, &OSSL_PARAM_BLD_free>;
using ParamsPtr = OpenSslPtr<OSSL_PARAM, &OSSL_PARAM_free>;

// The deleter of shared provider keys (std::shared_ptr<EVP_PKEY>).
using EvpPkeyFree = OpenSslFree<&EVP_PKEY_free>;

}  // namespace quorlin::common
