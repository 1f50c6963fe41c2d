#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "common/util/Exceptions.h"
#include "common/util/Rfc4648.h"
#include "common/util/Text.h"
#include "lib/DeviceStoreEncryption.h"

namespace quorlin::lib {
using common::IllegalStateException;

namespace {
constexpr std::size_t kIvLength = 12;
constexpr std::size_t kTagLength = 16;

struct WipedKey {
    std::vector<std::uint8_t> bytes;
    ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

CipherCtx newCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) throw IllegalStateException("Out of memory");
    return ctx;
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

AesGcmDeviceStoreEncryption::AesGcmDeviceStoreEncryption(std::shared_ptr<SecretSupplier> secretSupplier,
                                                         RandomSource random)
    : secretSupplier_(std::move(secretSupplier)), random_(std::move(random)) {}

std::vector<std::uint8_t> AesGcmDeviceStoreEncryption::buildKey(const std::string& server) {
    WipedKey secret{secretSupplier_ ? secretSupplier_->secret(server) : std::vector<std::uint8_t>{}};
    if (secret.bytes.empty()) throw IllegalStateException("Encryption secret supplier returned no key material");
    try {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        const std::uint8_t colon = ':';
        std::vector<std::uint8_t> key(32);
        unsigned int len = 0;
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(md.get(), secret.bytes.data(), secret.bytes.size()) != 1 ||
            EVP_DigestUpdate(md.get(), &colon, 1) != 1 ||
            EVP_DigestUpdate(md.get(), server.data(), server.size()) != 1 ||
            EVP_DigestFinal_ex(md.get(), key.data(), &len) != 1 || len != 32)
            throw common::NoSuchAlgorithmException("SHA-256 digest not available");
        return key;
    } catch (...) {
        throw IllegalStateException("Failed to derive AES key", std::current_exception());
    }
}

std::string AesGcmDeviceStoreEncryption::encrypt(const std::string& server, const std::string& plaintext) {
    std::vector<std::uint8_t> iv(kIvLength);
    random_(iv);
    WipedKey key{buildKey(server)};
    auto ctx = newCtx();
    std::vector<std::uint8_t> out(plaintext.size() + kTagLength);
    int len = 0;
    int fin = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, bytesOf(plaintext).data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out.data() + plaintext.size()) != 1)
        throw IllegalStateException("AES-GCM encryption failed");
    return "v1:" + common::rfc4648::encodeBase64(iv) + ":" + common::rfc4648::encodeBase64(out);
}

std::string AesGcmDeviceStoreEncryption::decrypt(const std::string& server, const std::string& payload) {
    auto first = payload.find(':');
    auto second = first == std::string::npos ? std::string::npos : payload.find(':', first + 1);
    if (second == std::string::npos || payload.compare(0, first, "v1") != 0)
        throw IllegalStateException("Unsupported encrypted payload format");
    auto iv = common::rfc4648::decodeBase64(std::string_view(payload).substr(first + 1, second - first - 1));
    auto data = common::rfc4648::decodeBase64(std::string_view(payload).substr(second + 1));
    WipedKey key{buildKey(server)};
    if (iv.empty()) throw common::InvalidAlgorithmParameterException("IV is empty");
    if (data.size() < kTagLength) throw common::AEADBadTagException("Input data too short to contain an expected tag");
    std::size_t n = data.size() - kTagLength;
    std::vector<std::uint8_t> plain(n);
    auto ctx = newCtx();
    int len = 0;
    int fin = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, data.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, data.data() + n) != 1)
        throw IllegalStateException("AES-GCM decryption failed");
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw common::AEADBadTagException("Tag mismatch");
    }
    std::string text(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    return text;
}

}  // namespace quorlin::lib
