/*
 * Encrypts and authenticates one SSH packet per transform() call with AES-GCM. init() stores key
 * and nonce and sets up the provider cipher; transform() then loads the current nonce, feeds the
 * 4-byte length as additional data, processes the body and writes or checks the tag. Both ends
 * step the nonce once per packet, so packets must be handled in order.
 */
#include "common/ssh/components/vask/AESGcm.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quorlin::common {

AbstractAESGcm::~AbstractAESGcm() {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

void AbstractAESGcm::init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) {
    checkKeyMaterial(keydata);
    if (iv.size() < iv_.size())
        throw IndexOutOfBoundsException("IV of " + std::to_string(iv.size()) + " bytes is shorter than 12 bytes");
    mode_ = mode;
    // The old key is wiped first because assign() may release its buffer without clearing it.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.assign(keydata.begin(), keydata.begin() + keyLength_);
    std::memcpy(iv_.data(), iv.data(), iv_.size());
    // Stays false if the provider set-up throws, so transform() refuses to run on a
    // half-initialised cipher.
    keyed_ = false;
    initializePlatformCipher([&] { cipher_->init(mode_ == ENCRYPT_MODE, key_, iv_); });
    keyed_ = true;
}

// Adds one to the big-endian counter in bytes 4 to 11, moving left only while a byte wraps: 00 ff
// becomes 01 00. Bytes 0 to 3 stay fixed, even when the counter wraps to zero.
void AbstractAESGcm::incrementIv() {
    for (int i = 11; i >= 4; --i)
        if (++iv_[static_cast<std::size_t>(i)] != 0) break;
}

void AbstractAESGcm::transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dst,
                               std::size_t dstOffset, int length) {
    if (length < 1) return;
    checkBuffers(src, srcOffset, dst, dstOffset, length);
    const auto len = static_cast<std::size_t>(length);
    const bool encrypt = mode_ == ENCRYPT_MODE;
    // The tag lands after the range: a 36-byte packet fills 52 bytes of output.
    if (encrypt && dst.size() - dstOffset < len + 16)
        throw IndexOutOfBoundsException("Output buffer of " + std::to_string(dst.size()) +
                                        " bytes has no room for the 16-byte tag");
    if (!keyed_) throw IOException("Cipher not initialized");
    try {
        if (len < 4 || (!encrypt && len < 4 + 16))
            throw AEADBadTagException("Input too short - need tag");
        cipher_->reinitIv(iv_);
        cipher_->updateAAD(src.subspan(srcOffset, 4));
        if (dst.data() + dstOffset != src.data() + srcOffset) std::memmove(dst.data() + dstOffset, src.data() + srcOffset, 4);
        const std::uint8_t* in = src.data() + srcOffset + 4;
        std::uint8_t* out = dst.data() + dstOffset + 4;
        if (encrypt) {
            const int body = length - 4;
            int n = cipher_->update(in, body, out);
            n += cipher_->doFinal(out + n);
            cipher_->getTag(std::span<std::uint8_t>(out + body, 16));
        } else {
            // For a length of 52 the body is 32 bytes: 4 of length field and 16 of tag come off.
            const int body = length - 4 - 16;
            std::array<std::uint8_t, 16> tag;
            std::memcpy(tag.data(), in + body, 16);
            cipher_->update(in, body, out);
            try {
                cipher_->checkTag(tag);
            } catch (...) {
                // Never leave unauthenticated plaintext behind.
                OPENSSL_cleanse(out, static_cast<std::size_t>(body));
                throw;
            }
        }
    } catch (const GeneralSecurityException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    }
    // Reached only on success; a packet that throws leaves the nonce unchanged.
    incrementIv();
}

}  // namespace quorlin::common
