/*
 * Supplies the ciphers that protect the private section of a key file. forName() picks one of
 * three kinds: an SSH cipher class run over the whole section, AES-GCM, or ChaCha20-Poly1305. They
 * share one contract: the data is changed in place, encrypt() returns the tag, which is empty for
 * the first kind, and decrypt() returns false when a tag does not match, while other failures
 * throw IOException. The caller sizes key, IV and tag from the length methods, since the OpenSSL
 * calls take the key and IV as bare pointers.
 */
#include "common/publickey/OpenSshKeyCipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/Exceptions.h"
#include "common/util/OpenSsl.h"
#include "common/util/SecretBytes.h"

namespace quorlin::common {

namespace {

// A block or stream cipher of the SSH cipher classes, over the whole section.
class PlainKeyCipher : public OpenSshKeyCipher {
public:
    explicit PlainKeyCipher(std::unique_ptr<SshCipher> c) : cipher_(std::move(c)) {}
    std::size_t keyLength() const override { return static_cast<std::size_t>(cipher_->getKeyLength()); }
    std::size_t ivLength() const override { return static_cast<std::size_t>(cipher_->getBlockSize()); }
    std::size_t blockSize() const override { return static_cast<std::size_t>(cipher_->getBlockSize()); }
    // There is no tag to check, so true means only that the cipher ran. A wrong key gives garbage
    // and still returns true; the caller has to recognise that from the decrypted content.
    bool decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data,
                 std::span<const std::uint8_t>) override {
        run(1, key, iv, data);
        return true;
    }
    std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                      std::span<std::uint8_t> data) override {
        run(0, key, iv, data);
        return {};
    }

private:
    // Mode 0 encrypts and 1 decrypts. The length is checked before the cipher is touched: with
    // 16-byte blocks, 48 bytes pass and 40 are refused (8 left over), so padding is the caller's
    // job. Stream ciphers are held to the same rule through their reported block size. Empty data
    // passes, and the cipher is set up but not run.
    void run(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
             std::span<std::uint8_t> data) {
        if (data.size() % blockSize() != 0) throw IOException("Key data is not a whole number of cipher blocks");
        cipher_->init(mode, iv, key);
        if (!data.empty()) cipher_->transformInPlace(data);
    }
    std::unique_ptr<SshCipher> cipher_;
};

// AES-GCM through OpenSSL, with a fresh context for each call so nothing carries over between
// sections. The key length given at construction also selects the AES variant.
class GcmKeyCipher : public OpenSshKeyCipher {
public:
    explicit GcmKeyCipher(std::size_t keyLen) : keyLen_(keyLen) {}
    std::size_t keyLength() const override { return keyLen_; }
    std::size_t ivLength() const override { return 12; }
    std::size_t blockSize() const override { return 16; }
    std::size_t tagLength() const override { return 16; }
    bool decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data,
                 std::span<const std::uint8_t> tag) override {
        auto ctx = start(key, iv, 0);
        int len = 0;
        if (!data.empty() && EVP_DecryptUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
            throw IOException("AES-GCM decryption failed");
        std::vector<std::uint8_t> t(tag.begin(), tag.end());
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, t.data());
        std::uint8_t fin[16];
        // The tag is compared in this final call, after the data has already been decrypted in
        // place. When the result is false the buffer holds unauthenticated plaintext, which the
        // caller must not use. GCM produces no further bytes here; the buffer is there because the
        // call requires one.
        return EVP_DecryptFinal_ex(ctx.get(), fin, &len) == 1;
    }
    std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                      std::span<std::uint8_t> data) override {
        auto ctx = start(key, iv, 1);
        int len = 0;
        if (!data.empty() && EVP_EncryptUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
            throw IOException("AES-GCM encryption failed");
        std::uint8_t fin[16];
        EVP_EncryptFinal_ex(ctx.get(), fin, &len);
        std::vector<std::uint8_t> tag(16);
        // The tag can be fetched only once the final call has completed the authentication.
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
        return tag;
    }

private:
    // Set up in two steps: the cipher has to be chosen before the IV length can be set, and the IV
    // length has to be set before the IV is loaded. A length of 16 selects AES-128 and any other
    // AES-256, so callers should construct this class with 16 or 32 only.
    EvpCipherCtxPtr start(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                   int enc) {
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        const EVP_CIPHER* c = keyLen_ == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
        if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, nullptr, nullptr, enc) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), enc) != 1)
            throw IOException("AES-GCM initialisation failed");
        return ctx;
    }
    std::size_t keyLen_;
};

// OpenSSH's chacha20-poly1305 with sequence number 0 and no additional data: the Poly1305 key
// is the first 32 bytes of the ChaCha20 keystream at block 0, the data is enciphered from block
// 1 with the first half of the 64-byte key, and the tag covers the ciphertext.
class ChaChaPolyKeyCipher : public OpenSshKeyCipher {
public:
    std::size_t keyLength() const override { return 64; }
    // The nonce is fixed at zero, so no IV is taken and the IV arguments are ignored. What keeps
    // the keystream from repeating is a different key for each encryption.
    std::size_t ivLength() const override { return 0; }
    std::size_t blockSize() const override { return 8; }
    std::size_t tagLength() const override { return 16; }
    bool decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t>, std::span<std::uint8_t> data,
                 std::span<const std::uint8_t> tag) override {
        // The tag is checked before deciphering, so on a mismatch the data is left as ciphertext.
        // The comparison takes the same time wherever the bytes differ.
        std::vector<std::uint8_t> expected = mac(key, data);
        bool ok = tag.size() == 16 && CRYPTO_memcmp(expected.data(), tag.data(), 16) == 0;
        if (ok) stream(key, 1, data);
        return ok;
    }
    std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t>,
                                      std::span<std::uint8_t> data) override {
        // Encipher first, then authenticate: the tag covers ciphertext, and swapping the two lines
        // would produce tags that decrypt() rejects.
        stream(key, 1, data);
        return mac(key, data);
    }

private:
    // Enciphering and deciphering are the same XOR with the keystream, so both directions use
    // this. Counter 1 gives an IV of 01 followed by fifteen zero bytes.
    static void stream(std::span<const std::uint8_t> key, std::uint8_t counter, std::span<std::uint8_t> data) {
        // OpenSSL's IV: 32-bit little-endian block counter, then 96 bits of nonce. OpenSSH's
        // 64-bit counter and 64-bit nonce (the sequence number 0) fit it as counter, 0, nonce.
        std::uint8_t iv[16] = {counter, 0};
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv) != 1 ||
            (!data.empty() &&
             EVP_EncryptUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) != 1))
            throw IOException("ChaCha20 failed");
    }
    static std::vector<std::uint8_t> mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
        SecretBytes polyKey(32);
        // Enciphering a buffer of zeros leaves the bare keystream in it, so this step depends on
        // polyKey starting out zeroed. Block 0 is used for nothing else, which is why the data
        // starts at block 1.
        stream(key, 0, polyKey.span());
        EvpMacPtr m(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
        if (!m) throw IOException("Poly1305 not available");
        EvpMacCtxPtr ctx(EVP_MAC_CTX_new(m.get()));
        std::vector<std::uint8_t> tag(16);
        std::size_t outLen = 0;
        if (!ctx || EVP_MAC_init(ctx.get(), polyKey.data(), polyKey.size(), nullptr) != 1 ||
            EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
            EVP_MAC_final(ctx.get(), tag.data(), &outLen, tag.size()) != 1)
            throw IOException("Poly1305 failed");
        return tag;
    }
};

}  // namespace

// The CBC ciphers are created directly, so they work for key files whether or not the component
// factory offers them. A name not listed here, such as "aes256-ctr", goes to that factory, which
// also decides what happens to an unknown one.
std::unique_ptr<OpenSshKeyCipher> OpenSshKeyCipher::forName(const std::string& name) {
    if (name == "aes128-cbc") return std::make_unique<PlainKeyCipher>(std::make_unique<AES128Cbc>());
    if (name == "aes192-cbc") return std::make_unique<PlainKeyCipher>(std::make_unique<AES192Cbc>());
    if (name == "aes256-cbc") return std::make_unique<PlainKeyCipher>(std::make_unique<AES256Cbc>());
    if (name == "3des-cbc") return std::make_unique<PlainKeyCipher>(std::make_unique<TripleDesCbc>());
    if (name == "aes128-gcm@openssh.com") return std::make_unique<GcmKeyCipher>(16);
    if (name == "aes256-gcm@openssh.com") return std::make_unique<GcmKeyCipher>(32);
    if (name == "chacha20-poly1305@openssh.com") return std::make_unique<ChaChaPolyKeyCipher>();
    return std::make_unique<PlainKeyCipher>(ComponentManager::getInstance().supportedSsh2CiphersCS().getInstance(name));
}

}  // namespace quorlin::common
