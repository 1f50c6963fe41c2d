/*
 * Encodes one-value key-exchange messages, checks Diffie-Hellman values and wraps OpenSSL's key
 * generation and key agreement. Finite-field keys pass through dhFromData, which builds either
 * bare parameters to generate from or a peer's public key. A generated pair goes into a
 * KeyAgreement, which serves one agreement and then drops it.
 */
#include "client/components/KeyExchangeSupport.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "ssh/transport/Payload.h"

namespace quorlin::client {

bool SingleValueMessage::writeMessageIntoBuffer(common::ByteBuffer& buffer) {
    buffer.put(static_cast<std::uint8_t>(messageId_));
    // The bytes go out as given, so a caller sending an mpint must already have added the leading
    // zero that a set top bit needs. A three-byte value makes 1 + 4 + 3 = 8 bytes.
    ssh::payload::putString(buffer, value_);
    return true;
}

void SingleValueMessage::messageSent(std::int64_t) {
    // The pointer is kept, not the text, so the line must outlive the message, as a string literal
    // does.
    if (sentLine_ && common::Log::isDebugEnabled()) common::Log::debug(sentLine_);
}

void checkDhValue(const common::BigInteger& value, const common::BigInteger& p, const char* name) {
    // A value of 1 or p - 1 would confine the shared secret to those same two numbers, whatever
    // the private value is. With p = 23, 2 to 21 pass.
    if (!common::DiffieHellmanGroups::verifyParameters(value, p))
        throw common::SshException(
            common::text::format("Key exchange detected invalid %s value %s", name, value.toString(16).c_str()),
            common::SshException::PROTOCOL_VIOLATION);
}

namespace vaskkex {

namespace {

[[noreturn]] void fail(const std::string& what) { throw common::InvalidKeyException(what + ": " + common::vask::lastError()); }

common::EvpPkeyPtr dhFromData(int selection, const common::BigInteger& p, const common::BigInteger& g,
                              const common::BigInteger* y) {
    common::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to the numbers, so p, g and y must stay alive until
    // OSSL_PARAM_BLD_to_param copies them.
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        (y && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y->get())))
        fail("Cannot build DH parameters");
    common::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!ctx) throw common::NoSuchAlgorithmException(std::string("DH KeyFactory not available"));
    EVP_PKEY* key = nullptr;
    if (!params || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0 || key == nullptr)
        fail("Invalid DH parameters");
    return common::EvpPkeyPtr(key);
}

}  // namespace

std::string keyAgreementProvider(const char* agreement, const char* keyType) {
    // The result is dropped: the call is there to throw when the key type is missing.
    common::vask::providerOfKeyType(keyType);
    EVP_KEYEXCH* exchange = EVP_KEYEXCH_fetch(nullptr, agreement, nullptr);
    if (!exchange) {
        // Keeps the failed fetch out of the thread's error queue, where a later failure could
        // report it as its own.
        ERR_clear_error();
        throw common::NoSuchAlgorithmException(std::string(agreement) + " KeyAgreement not available");
    }
    std::string name = OSSL_PROVIDER_get0_name(EVP_KEYEXCH_get0_provider(exchange));
    EVP_KEYEXCH_free(exchange);
    return name;
}

common::EvpPkeyPtr dhKeyPair(const common::BigInteger& p, const common::BigInteger& g, int privateBits) {
    auto parameters = dhFromData(EVP_PKEY_KEY_PARAMETERS, p, g, nullptr);
    common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters.get(), nullptr));
    // The length belongs to the generation, not to the parameters it starts from.
    const OSSL_PARAM length[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &privateBits), OSSL_PARAM_END};
    EVP_PKEY* key = nullptr;
    // The length can be set only after keygen_init has chosen the operation; a privateBits of 0
    // skips that call.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || (privateBits > 0 && EVP_PKEY_CTX_set_params(ctx.get(), length) <= 0) ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0 || key == nullptr)
        fail("DH key generation failed");
    return common::EvpPkeyPtr(key);
}

common::EvpPkeyPtr dhPublicKey(const common::BigInteger& p, const common::BigInteger& g, const common::BigInteger& y) {
    return dhFromData(EVP_PKEY_PUBLIC_KEY, p, g, &y);
}

common::BigInteger dhPublicValue(const EVP_PKEY* key) {
    BIGNUM* y = nullptr;
    // With y null, OpenSSL allocates the number, and adopt() takes it over.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y) != 1) fail("DH key has no public value");
    return common::BigInteger::adopt(y);
}

common::EvpPkeyPtr ecKeyPair(const std::string& group) {
    common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) throw common::NoSuchAlgorithmException(std::string("EC KeyPairGenerator not available"));
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), group.c_str()) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0 || key == nullptr)
        fail("EC key generation on " + group + " failed");
    return common::EvpPkeyPtr(key);
}

KeyAgreement::KeyAgreement(common::EvpPkeyPtr ownKey) : key_(std::move(ownKey)) {
    context_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!context_ || EVP_PKEY_derive_init(context_.get()) <= 0) {
        wipe();
        fail("Cannot initialise the key agreement");
    }
}

common::SecretBytes KeyAgreement::agree(EVP_PKEY* peer) {
    if (!context_) throw common::IllegalStateException(std::string("The key agreement has no key pair"));
    std::size_t length = 0;
    common::SecretBytes secret;
    // The 0 turns off OpenSSL's own validation of the peer key. Deriving without a buffer gives
    // only an upper bound for the length.
    const bool ok = EVP_PKEY_derive_set_peer_ex(context_.get(), peer, 0) > 0 &&
                    EVP_PKEY_derive(context_.get(), nullptr, &length) > 0;
    if (ok) {
        secret = common::SecretBytes(length);
        // This call sets the real length: unless told to pad, OpenSSL drops the leading zero bytes
        // of a finite-field secret, so a 2048-bit group can give 255 bytes in a buffer of 256.
        if (EVP_PKEY_derive(context_.get(), secret.data(), &length) > 0) {
            common::SecretBytes exact(secret.first(length));
            wipe();
            return exact;
        }
    }
    wipe();
    fail("Key agreement failed");
}

void KeyAgreement::wipe() noexcept {
    // The context holds its own reference to the key, so both must go before the private half is
    // freed.
    context_.reset();
    key_.reset();
}

}  // namespace vaskkex
}  // namespace quorlin::client
