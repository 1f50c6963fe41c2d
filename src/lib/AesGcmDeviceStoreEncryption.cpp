/*
 * Seals and opens short texts with AES-256-GCM, as "v1:", the IV in Base64, ":" and then
 * ciphertext and tag together in Base64. Both directions derive the key anew through buildKey from
 * the supplier's secret and the server text. A payload therefore opens only with the same secret
 * and the very same server text.
 */
#include <openssl/evp.h>

#include <memory>

#include "common/util/Exceptions.h"
#include "common/util/OpenSsl.h"
#include "common/util/Rfc4648.h"
#include "common/util/Text.h"
#include "lib/DeviceStoreEncryption.h"

namespace quorlin::lib {
using common::IllegalStateException;

namespace {
// Applies to new payloads only; decrypt takes the IV length from the payload.
constexpr std::size_t kIvLength = 12;
constexpr std::size_t kTagLength = 16;

common::EvpCipherCtxPtr newCtx() {
    common::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw IllegalStateException("Out of memory");
    return ctx;
}
}  // namespace

AesGcmDeviceStoreEncryption::AesGcmDeviceStoreEncryption(std::shared_ptr<SecretSupplier> secretSupplier,
                                                         RandomSource random)
    : secretSupplier_(std::move(secretSupplier)), random_(std::move(random)) {}

// The key is the SHA-256 of secret, ":" and server. The server text is hashed as given, so "host"
// and "host/" yield different keys.
common::SecretBytes AesGcmDeviceStoreEncryption::buildKey(const std::string& server) {
    // A missing supplier counts as an empty secret, so both end in the same exception instead of a
    // key made from the server name alone.
    common::SecretBytes secret(secretSupplier_ ? secretSupplier_->secret(server) : std::vector<std::uint8_t>{});
    if (secret.empty()) throw IllegalStateException("Encryption secret supplier returned no key material");
    try {
        common::EvpMdCtxPtr md(EVP_MD_CTX_new());
        const std::uint8_t colon = ':';
        common::SecretBytes key(32);
        unsigned int len = 0;
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(md.get(), secret.data(), secret.size()) != 1 ||
            EVP_DigestUpdate(md.get(), &colon, 1) != 1 ||
            EVP_DigestUpdate(md.get(), server.data(), server.size()) != 1 ||
            EVP_DigestFinal_ex(md.get(), key.data(), &len) != 1 || len != 32)
            throw common::NoSuchAlgorithmException("SHA-256 digest not available");
        return key;
    } catch (...) {
        // The original failure travels along as the cause.
        throw IllegalStateException("Failed to derive AES key", std::current_exception());
    }
}

std::string AesGcmDeviceStoreEncryption::encrypt(const std::string& server, const std::string& plaintext) {
    std::vector<std::uint8_t> iv(kIvLength);
    // Each call needs a fresh IV: GCM loses its protection when one is used twice under the same
    // key, and the key for a server stays the same.
    random_(iv);
    common::SecretBytes key = buildKey(server);
    auto ctx = newCtx();
    // GCM adds no padding, so 10 bytes of text give 10 of ciphertext plus 16 of tag, 26 in all.
    std::vector<std::uint8_t> out(plaintext.size() + kTagLength);
    int len = 0;
    int fin = 0;
    // The cipher is chosen first, then the IV length, and only then are key and IV passed, because
    // the length must be set before the IV is read.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, common::text::bytesOf(plaintext).data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out.data() + plaintext.size()) != 1)
        throw IllegalStateException("AES-GCM encryption failed");
    return "v1:" + common::rfc4648::encodeBase64(iv) + ":" + common::rfc4648::encodeBase64(out);
}

std::string AesGcmDeviceStoreEncryption::decrypt(const std::string& server, const std::string& payload) {
    auto first = payload.find(':');
    auto second = first == std::string::npos ? std::string::npos : payload.find(':', first + 1);
    // Compares everything before the first colon, so "v10:" is refused as well.
    if (second == std::string::npos || payload.compare(0, first, "v1") != 0)
        throw IllegalStateException("Unsupported encrypted payload format");
    auto iv = common::rfc4648::decodeBase64(std::string_view(payload).substr(first + 1, second - first - 1));
    auto data = common::rfc4648::decodeBase64(std::string_view(payload).substr(second + 1));
    common::SecretBytes key = buildKey(server);
    if (iv.empty()) throw common::InvalidAlgorithmParameterException("IV is empty");
    // Exactly 16 bytes is valid: a tag over an empty text.
    if (data.size() < kTagLength) throw common::AEADBadTagException("Input data too short to contain an expected tag");
    std::size_t n = data.size() - kTagLength;
    common::SecretBytes plain(n);
    auto ctx = newCtx();
    int len = 0;
    int fin = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, data.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, data.data() + n) != 1)
        throw IllegalStateException("AES-GCM decryption failed");
    // The tag is checked only here. Until then the decrypted bytes are unverified, so nothing is
    // returned earlier. A different server or secret also ends here, as it gives another key.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1)
        throw common::AEADBadTagException("Tag mismatch");
    return std::string(plain.span().begin(), plain.span().end());
}

}  // namespace quorlin::lib
