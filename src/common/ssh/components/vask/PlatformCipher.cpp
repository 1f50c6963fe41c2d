/*
 * Turns a transformation string such as AES/CTR/NoPadding and a key length into a cipher backed by
 * OpenSSL. PlatformCipher::create parses the string and returns either a thin wrapper over an EVP
 * context or a counter mode built on a block cipher's ECB form. Both need init before update or
 * reinitIv, and both run without padding. For GCM the order is init or reinitIv, updateAAD,
 * update, and then doFinal with getTag to encrypt, or checkTag alone to decrypt.
 */
#include "common/ssh/components/vask/PlatformCipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/util/Exceptions.h"

namespace quorlin::common {

namespace {

std::string providerNameOf(const EVP_CIPHER* c) {
    const OSSL_PROVIDER* p = EVP_CIPHER_get0_provider(c);
    // A std::string must not be built from a null pointer, so a cipher with no provider object
    // gets a fixed name.
    return p ? OSSL_PROVIDER_get0_name(p) : "default";
}

// An EVP cipher driven directly.
class EvpPlatformCipher : public PlatformCipher {
public:
    EvpPlatformCipher(EvpCipherPtr cipher, int keyLength, bool variableKey, bool aead)
        : cipher_(std::move(cipher)), ctx_(EVP_CIPHER_CTX_new()), keyLength_(keyLength), variableKey_(variableKey),
          aead_(aead) {
        if (!ctx_) throw NoSuchAlgorithmException("Cannot allocate a cipher context");
        // Counter and GCM modes report 1 (stream); the SSH block size is the cipher's, 16 for AES.
        const int mode = EVP_CIPHER_get_mode(cipher_.get());
        // The other modes report their own size: 16 for AES-CBC, 8 for DES-EDE3 and Blowfish in
        // CBC, and 1 for RC4.
        blockSize_ = (aead_ || mode == EVP_CIPH_CTR_MODE) ? 16 : EVP_CIPHER_get_block_size(cipher_.get());
    }

    int getBlockSize() const override { return blockSize_; }

    void init(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) override {
        encrypt_ = encrypt;
        // Keying takes two calls. This one selects cipher and direction without a key, because a
        // variable key length has to be set on the context before the key bytes are read.
        if (EVP_CipherInit_ex2(ctx_.get(), cipher_.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1)
            throw InvalidKeyException("Cipher initialisation failed");
        if (variableKey_) {
            // Without this call OpenSSL would read its default length for Blowfish or RC4, 16
            // bytes, whatever the size of the key.
            if (EVP_CIPHER_CTX_set_key_length(ctx_.get(), static_cast<int>(key.size())) != 1)
                throw InvalidKeyException("Invalid key length " + std::to_string(key.size()));
        } else if (static_cast<int>(key.size()) != EVP_CIPHER_get_key_length(cipher_.get())) {
            throw InvalidKeyException("Invalid key length " + std::to_string(key.size()));
        }
        if (aead_) {
            // Twelve bytes is OpenSSL's default GCM nonce length, so no control call is needed to
            // set it.
            if (iv.size() != 12) throw InvalidAlgorithmParameterException("Unsupported GCM nonce length");
        } else {
            int ivLen = EVP_CIPHER_get_iv_length(cipher_.get());
            // ECB and RC4 report an IV length of 0, and then the size of iv is not checked. AES in
            // CBC or CTR mode needs 16 bytes, DES-EDE3-CBC needs 8.
            if (ivLen > 0 && static_cast<int>(iv.size()) != ivLen)
                throw InvalidAlgorithmParameterException("Wrong IV length: must be " + std::to_string(ivLen) +
                                                         " bytes long");
        }
        if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                               nullptr) != 1)
            throw InvalidKeyException("Cipher initialisation failed");
        // With padding on, decryption would hold back the last block until doFinal, and encryption
        // would add bytes. Off, whole blocks come out of the update call that completes them.
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
        // Set last, so that after a failed first init the methods that test it still throw.
        keyed_ = true;
    }

    void reinitIv(std::span<const std::uint8_t> iv) override {
        if (!keyed_) throw IllegalStateException("Cipher not initialized");
        // The null cipher and key arguments keep those already in the context; just the IV is
        // replaced, which spares a new key setup.
        if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, iv.data(), encrypt_ ? 1 : 0, nullptr) != 1)
            throw InvalidAlgorithmParameterException("Cipher re-initialisation failed");
    }

    // Returns the number of bytes written, which can differ from len in block modes: 20 bytes into
    // a fresh AES-CBC context give 16, and 4 wait for the next call.
    int update(const std::uint8_t* in, int len, std::uint8_t* out) override {
        if (!keyed_) throw IllegalStateException("Cipher not initialized");
        int n = 0;
        if (EVP_CipherUpdate(ctx_.get(), out, &n, in, len) != 1)
            throw IllegalBlockSizeException("Cipher update failed");
        return n;
    }

    int doFinal(std::uint8_t* out) override {
        if (!keyed_) throw IllegalStateException("Cipher not initialized");
        int m = 0;
        std::array<std::uint8_t, 64> scratch{};
        // A null out is accepted. With padding off the final step yields no data, and scratch
        // merely gives OpenSSL somewhere to point.
        if (EVP_CipherFinal_ex(ctx_.get(), out ? out : scratch.data(), &m) != 1) {
            // The same failure has two meanings: in GCM decryption the tag did not match, while in
            // CBC or ECB a partial block was left over, as after 20 bytes with 16-byte blocks.
            if (aead_) throw AEADBadTagException("Tag mismatch!");
            throw IllegalBlockSizeException("Input length not multiple of " + std::to_string(getBlockSize()) + " bytes");
        }
        return m;
    }

    void updateAAD(std::span<const std::uint8_t> aad) override {
        int n = 0;
        // The null output pointer marks the input as additional data, which is authenticated but
        // not encrypted. It has to come before the first update of the message.
        if (!aead_ || EVP_CipherUpdate(ctx_.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
            throw IllegalStateException("AAD not accepted");
    }

    // The tag exists once doFinal has run on an encrypting context; the size of the span sets how
    // many of its bytes are copied.
    void getTag(std::span<std::uint8_t> tag) override {
        if (!aead_ ||
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
            throw IllegalStateException("Tag not available");
    }

    void checkTag(std::span<const std::uint8_t> tag) override {
        // The control call takes a non-const pointer but just reads the expected tag, hence the
        // cast.
        if (!aead_ || EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                                          const_cast<std::uint8_t*>(tag.data())) != 1)
            throw IllegalStateException("Tag not accepted");
        std::array<std::uint8_t, 16> scratch{};
        int m = 0;
        // The final step does the comparison, so this takes the place of doFinal when decrypting
        // and comes after all ciphertext has gone through update. Plaintext already returned by
        // update is unauthenticated until this call succeeds.
        if (EVP_CipherFinal_ex(ctx_.get(), scratch.data(), &m) != 1) throw AEADBadTagException("Tag mismatch!");
    }

    std::string getProvider() const override { return providerNameOf(cipher_.get()); }

private:
    EvpCipherPtr cipher_;
    EvpCipherCtxPtr ctx_;
    int keyLength_;
    bool variableKey_;
    bool aead_;
    int blockSize_ = 1;
    bool encrypt_ = true;
    bool keyed_ = false;
};

// Counter mode over a 64-bit block cipher's ECB form (OpenSSL has no DES-EDE3 counter mode).
// The whole 8-byte block is one big-endian counter, incremented once per block.
class EcbCounterCipher : public PlatformCipher {
public:
    explicit EcbCounterCipher(EvpCipherPtr ecb) : ecb_(std::move(ecb)), ctx_(EVP_CIPHER_CTX_new()) {
        if (!ctx_) throw NoSuchAlgorithmException("Cannot allocate a cipher context");
    }

    int getBlockSize() const override { return 8; }

    void init(bool, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) override {
        if (static_cast<int>(key.size()) != EVP_CIPHER_get_key_length(ecb_.get()))
            throw InvalidKeyException("Invalid key length " + std::to_string(key.size()));
        if (iv.size() != 8) throw InvalidAlgorithmParameterException("Wrong IV length: must be 8 bytes long");
        // Counter mode always runs the block cipher forwards.
        if (EVP_CipherInit_ex2(ctx_.get(), ecb_.get(), key.data(), nullptr, 1, nullptr) != 1)
            throw InvalidKeyException("Cipher initialisation failed");
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
        std::memcpy(counter_.data(), iv.data(), 8);
        // Marks the keystream block as used up, so the first byte processed makes a fresh one.
        used_ = 8;
        keyed_ = true;
    }

    void reinitIv(std::span<const std::uint8_t> iv) override {
        if (!keyed_) throw IllegalStateException("Cipher not initialized");
        if (iv.size() != 8) throw InvalidAlgorithmParameterException("Wrong IV length: must be 8 bytes long");
        std::memcpy(counter_.data(), iv.data(), 8);
        // Drops keystream left from the old counter. The ECB context carries no state between
        // blocks, so its key stays usable as it is.
        used_ = 8;
    }

    int update(const std::uint8_t* in, int len, std::uint8_t* out) override {
        if (!keyed_) throw IllegalStateException("Cipher not initialized");
        int i = 0;
        // Leftover keystream goes first, then whole blocks in batches, then a partial block. From
        // a fresh start, 20 bytes take one batch of 2 blocks, then 4 bytes of a third; the next
        // call begins with that block's remaining 4, so the result does not depend on how the data
        // is split.
        while (i < len) {
            if (used_ == 8) {
                // Whole blocks in one batch where possible.
                int blocks = (len - i) / 8;
                if (blocks > 0) {
                    // Keeps the batch within the 4096-byte stack buffer. An input of 10000 bytes
                    // is 1250 blocks and runs as 512, 512 and 226.
                    if (blocks > 512) blocks = 512;
                    std::array<std::uint8_t, 512 * 8> counters;
                    for (int b = 0; b < blocks; ++b) {
                        std::memcpy(counters.data() + b * 8, counter_.data(), 8);
                        increment();
                    }
                    int n = 0;
                    // Encrypts the counter blocks in place, which makes them the keystream. One
                    // call for many blocks avoids a library call for every 8 bytes.
                    if (EVP_CipherUpdate(ctx_.get(), counters.data(), &n, counters.data(), blocks * 8) != 1)
                        throw IllegalStateException("Cipher update failed");
                    // Each byte is read before its place is written, so in and out may be the same
                    // buffer.
                    for (int k = 0; k < blocks * 8; ++k) out[i + k] = in[i + k] ^ counters[k];
                    i += blocks * 8;
                    continue;
                }
                int n = 0;
                if (EVP_CipherUpdate(ctx_.get(), stream_.data(), &n, counter_.data(), 8) != 1)
                    throw IllegalStateException("Cipher update failed");
                // Advancing here keeps counter_ at the next unused block, as the batch path does;
                // reusing a value would repeat keystream.
                increment();
                used_ = 0;
            }
            out[i] = in[i] ^ stream_[used_++];
            ++i;
        }
        return len;
    }

    // Nothing is ever held back, since update returns as many bytes as it is given.
    int doFinal(std::uint8_t*) override { return 0; }

    std::string getProvider() const override { return providerNameOf(ecb_.get()); }

private:
    void increment() {
        // Carries from the last byte leftwards and stops at the first byte that does not wrap: 00
        // FF at the end becomes 01 00. Eight FF bytes wrap to zero.
        for (int k = 7; k >= 0; --k)
            if (++counter_[k] != 0) break;
    }
    EvpCipherPtr ecb_;
    EvpCipherCtxPtr ctx_;
    std::array<std::uint8_t, 8> counter_{};
    std::array<std::uint8_t, 8> stream_{};
    // Count of stream_ bytes already consumed, from 0 to 8; at 8 the block is spent and update
    // must make another before it indexes stream_.
    int used_ = 8;
    bool keyed_ = false;
};

// A null ctx means OpenSSL's default library context. The transformation serves just the error
// text, so callers see the name they asked for and not OpenSSL's.
EvpCipherPtr fetch(OSSL_LIB_CTX* ctx, const char* name, const std::string& transformation) {
    EvpCipherPtr c(EVP_CIPHER_fetch(ctx, name, nullptr));
    if (!c) throw NoSuchAlgorithmException("Cannot find any provider supporting " + transformation);
    return c;
}

}  // namespace

// These defaults serve ciphers without authentication, such as EcbCounterCipher, which does not
// override them. EvpPlatformCipher does, and tests its own aead_ flag.
void PlatformCipher::updateAAD(std::span<const std::uint8_t>) { throw IllegalStateException("Not an AEAD cipher"); }
void PlatformCipher::getTag(std::span<std::uint8_t>) { throw IllegalStateException("Not an AEAD cipher"); }
void PlatformCipher::checkTag(std::span<const std::uint8_t>) { throw IllegalStateException("Not an AEAD cipher"); }

std::unique_ptr<PlatformCipher> PlatformCipher::create(const std::string& transformation, int keyLength) {
    std::string alg = transformation, mode, padding;
    // For AES/CBC/NoPadding the slashes are at 3 and 7, so mode is the 3 characters from 4 and
    // padding starts at 8. A bare name leaves mode and padding empty.
    if (auto s = transformation.find('/'); s != std::string::npos) {
        alg = transformation.substr(0, s);
        auto t = transformation.find('/', s + 1);
        mode = transformation.substr(s + 1, t == std::string::npos ? std::string::npos : t - s - 1);
        if (t != std::string::npos) padding = transformation.substr(t + 1);
    }
    // An absent padding part counts as NoPadding; the check runs in each branch that accepts a
    // mode, so an unknown mode is reported ahead of an unknown padding.
    auto noPadding = [&] {
        if (!padding.empty() && padding != "NoPadding")
            throw NoSuchPaddingException("Unsupported padding " + padding);
    };
    if (alg == "AES") {
        if (keyLength != 16 && keyLength != 24 && keyLength != 32)
            throw NoSuchAlgorithmException("Cannot find any provider supporting " + transformation);
        // OpenSSL puts the key size in the cipher name, so 16 bytes in CBC mode fetch AES-128-CBC.
        // That is why create needs the key length before init sees the key.
        const std::string bits = std::to_string(keyLength * 8);
        if (mode == "CBC" || mode == "CTR" || mode == "ECB") {
            noPadding();
            auto c = fetch(nullptr, ("AES-" + bits + "-" + mode).c_str(), transformation);
            return std::make_unique<EvpPlatformCipher>(std::move(c), keyLength, false, false);
        }
        if (mode == "GCM") {
            noPadding();
            auto c = fetch(nullptr, ("AES-" + bits + "-GCM").c_str(), transformation);
            return std::make_unique<EvpPlatformCipher>(std::move(c), keyLength, false, true);
        }
    } else if (alg == "DESede") {
        if (mode == "CBC") {
            noPadding();
            return std::make_unique<EvpPlatformCipher>(fetch(nullptr, "DES-EDE3-CBC", transformation), keyLength,
                                                       false, false);
        }
        if (mode == "CTR") {
            noPadding();
            // The key length is not passed on here; init compares the key with the 24 bytes that
            // DES-EDE3 requires.
            return std::make_unique<EcbCounterCipher>(fetch(nullptr, "DES-EDE3-ECB", transformation));
        }
        if (mode == "ECB") {
            noPadding();
            return std::make_unique<EvpPlatformCipher>(fetch(nullptr, "DES-EDE3-ECB", transformation), keyLength,
                                                       false, false);
        }
    } else if (alg == "Blowfish" && mode == "CBC") {
        noPadding();
        // OpenSSL 3 keeps Blowfish and RC4 in its legacy provider. Without a context for it, the
        // request fails like one for an unknown algorithm.
        OSSL_LIB_CTX* legacy = VaskProvider::legacyContext();
        if (legacy == nullptr) throw NoSuchAlgorithmException("Cannot find any provider supporting " + transformation);
        return std::make_unique<EvpPlatformCipher>(fetch(legacy, "BF-CBC", transformation), keyLength, true, false);
    } else if (alg == "ARCFOUR" && mode.empty()) {
        OSSL_LIB_CTX* legacy = VaskProvider::legacyContext();
        if (legacy == nullptr) throw NoSuchAlgorithmException("Cannot find any provider supporting " + transformation);
        // RC4 takes neither mode nor IV, so just the bare name reaches this branch. As with
        // Blowfish, the true flag lets init accept keys of differing lengths.
        return std::make_unique<EvpPlatformCipher>(fetch(legacy, "RC4", transformation), keyLength, true, false);
    }
    // Known algorithms with a mode not handled above, such as AES/OFB, end here too.
    throw NoSuchAlgorithmException("Cannot find any provider supporting " + transformation);
}

}  // namespace quorlin::common
