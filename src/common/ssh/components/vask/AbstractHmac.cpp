/*
 * Computes and checks packet MACs with a provider context that init() must key first. generate()
 * and verify() both go through computeInto(), which feeds the sequence number and the data, writes
 * the full MAC to a scratch buffer and leaves the context keyed for the next packet. Only the
 * first macLength_ bytes are then sent or compared. update() and doFinal() use the same context
 * without a sequence number, so a message begun with update() must be ended with doFinal() before
 * a packet call, or its bytes would enter that packet's MAC.
 */
#include "common/ssh/components/vask/AbstractHmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <cstring>
#include <strings.h>

#include "common/ssh/SshException.h"
#include "common/util/Exceptions.h"
#include "common/util/SystemProperties.h"

namespace quorlin::common {

AbstractHmac::AbstractHmac(std::string digest, int macSize, int macLength, std::int32_t priority, SecurityLevel level)
    : digest_(std::move(digest)), macSize_(macSize), macLength_(macLength), priority_(priority), securityLevel_(level) {}

int AbstractHmac::shortKeyLength(int normal) {
    auto v = SystemProperties::get("duvadavoved.ssh2.hmac.keys");
    // An unset property or another value, such as "1", keeps the normal length. Both ends of a
    // connection must use the same key length, or their MACs will differ.
    return v && strcasecmp(v->c_str(), "true") == 0 ? 16 : normal;
}

void AbstractHmac::init(std::span<const std::uint8_t> keydata) {
    const auto keyLen = static_cast<std::size_t>(keyLength());
    if (keydata.size() < keyLen)
        throw IndexOutOfBoundsException("Key material of " + std::to_string(keydata.size()) +
                                        " bytes is shorter than the key length " + std::to_string(keyLen));
    (void)VaskProvider::getProviderForAlgorithm("Hmac" + digest_);
    // The length check stays outside this block so that short material reaches the caller as
    // IndexOutOfBoundsException; whatever is thrown inside is wrapped in SshException.
    try {
        EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac) throw NoSuchAlgorithmException("Algorithm HMAC not available");
        EvpMacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
        if (!ctx) throw NoSuchAlgorithmException("Algorithm HMAC not available");
        // The digest is fetched separately so that a missing hash gets its own error and its
        // provider can be named below. The MAC itself receives the digest by name through the
        // parameters.
        EvpMdPtr md(EVP_MD_fetch(nullptr, digest_.c_str(), nullptr));
        if (!md) throw NoSuchAlgorithmException("Algorithm Hmac" + digest_ + " not available");
        // A length of 0 makes OpenSSL measure the string itself. The entry points into digest_
        // instead of copying it, so the string must stay alive until EVP_MAC_init returns.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_.c_str()), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(ctx.get(), keydata.data(), keyLen, params) != 1)
            throw InvalidKeyException("Algorithm Hmac" + digest_ + " refused the key");
        const OSSL_PROVIDER* p = EVP_MD_get0_provider(md.get());
        provider_ = p ? OSSL_PROVIDER_get0_name(p) : "default";
        // Stored only once keying has succeeded, so a failed init() leaves an earlier key in use.
        ctx_ = std::move(ctx);
    } catch (...) {
        throw SshException(std::current_exception());
    }
}

void AbstractHmac::ensureKeyed() const {
    if (!ctx_) throw IllegalStateException("MAC not initialized");
}

void AbstractHmac::computeInto(std::int64_t sequenceNo, const std::uint8_t* data, std::size_t length,
                               std::uint8_t* full) {
    ensureKeyed();
    // Only the low 32 bits are hashed, so the number wraps as an SSH sequence number does:
    // 4294967301 goes in as 00 00 00 05.
    const auto seq = static_cast<std::uint32_t>(sequenceNo);
    const std::uint8_t s[4] = {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                               static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    std::size_t n = 0;
    // The closing EVP_MAC_init with a null key restarts the MAC under the key it already has;
    // without it the next packet could not be computed.
    if (EVP_MAC_update(ctx_.get(), s, 4) != 1 || EVP_MAC_update(ctx_.get(), data, length) != 1 ||
        EVP_MAC_final(ctx_.get(), full, &n, static_cast<std::size_t>(macSize_)) != 1 ||
        EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1)
        throw IllegalStateException("MAC computation failed");
}

void AbstractHmac::generate(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset,
                            std::size_t length, std::span<std::uint8_t> output, std::size_t outputOffset) {
    if (offset > data.size() || length > data.size() - offset)
        throw IndexOutOfBoundsException("MAC input range exceeds the data");
    if (outputOffset > output.size() || static_cast<std::size_t>(macLength_) > output.size() - outputOffset)
        throw IndexOutOfBoundsException("MAC output buffer too small");
    // The provider writes all macSize_ bytes, while the output may have room for macLength_ only:
    // hmac-sha1-96 computes 20 bytes and sends 12.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
    computeInto(sequenceNo, data.data() + offset, length, full.data());
    std::memcpy(output.data() + outputOffset, full.data(), static_cast<std::size_t>(macLength_));
    // Clears the bytes that were cut off and never sent. OPENSSL_cleanse is used because a plain
    // memset on a dying buffer may be optimised away.
    OPENSSL_cleanse(full.data(), full.size());
}

bool AbstractHmac::verify(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset,
                          std::size_t length, std::span<const std::uint8_t> mac, std::size_t macOffset) {
    // A received MAC that is too short raises here, whereas AbstractUmac::verify() returns false
    // for it.
    if (macOffset > mac.size() || static_cast<std::size_t>(macLength_) > mac.size() - macOffset)
        throw IndexOutOfBoundsException("Received MAC shorter than the MAC length");
    if (offset > data.size() || length > data.size() - offset)
        throw IndexOutOfBoundsException("MAC input range exceeds the data");
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
    computeInto(sequenceNo, data.data() + offset, length, full.data());
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // tell how many leading bytes matched.
    const bool ok = CRYPTO_memcmp(full.data(), mac.data() + macOffset, static_cast<std::size_t>(macLength_)) == 0;
    OPENSSL_cleanse(full.data(), full.size());
    return ok;
}

std::string AbstractHmac::getProvider() const { return provider_; }

void AbstractHmac::update(std::span<const std::uint8_t> bytes) {
    ensureKeyed();
    if (EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()) != 1) throw IllegalStateException("MAC update failed");
}

std::vector<std::uint8_t> AbstractHmac::doFinal() {
    ensureKeyed();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(macSize_));
    std::size_t n = 0;
    if (EVP_MAC_final(ctx_.get(), out.data(), &n, out.size()) != 1 || EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1)
        throw IllegalStateException("MAC computation failed");
    out.resize(n);
    return out;
}

}  // namespace quorlin::common
