/*
 * Runs a block cipher in CBC mode across successive calls, as one continuous chain. init() loads
 * key and IV; transform() passes data to the provider cipher and records the last ciphertext block
 * in iv_. When the provider holds output back, or the forced mode is on, the cipher is finished
 * and restarted from that block, so the caller sees no break in the chain.
 */
#include "common/ssh/components/vask/AbstractCBCCipher.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>

#include "common/util/SystemProperties.h"

namespace quorlin::common {

// An unset property counts as false, and the comparison ignores case. The static local keeps the
// first answer, so later property changes have no effect.
bool AbstractCBCCipher::forceNewMode() {
    static const bool flag = [] {
        auto v = SystemProperties::get("mirvane.forceNewCBCMode");
        return v && strcasecmp(v->c_str(), "true") == 0;
    }();
    return flag;
}

AbstractCBCCipher::AbstractCBCCipher(std::string transformation, std::string keySpecAlgorithm, int keyLength,
                                     std::string algorithm, SecurityLevel level, std::int32_t priority)
    : AbstractVaskCipher(std::move(transformation), std::move(keySpecAlgorithm), keyLength, std::move(algorithm), level,
                         priority) {
    (void)forceNewMode();
}

AbstractCBCCipher::~AbstractCBCCipher() {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

void AbstractCBCCipher::init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) {
    const auto bs = static_cast<std::size_t>(getBlockSize());
    checkKeyMaterial(keydata);
    checkBlockIv(iv);
    mode_ = mode;
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.assign(keydata.begin(), keydata.begin() + keyLength_);
    iv_.assign(iv.begin(), iv.begin() + static_cast<std::ptrdiff_t>(bs));
    // Sized to one block here because transform() stores ciphertext in it only when the size
    // matches.
    saved_.assign(bs, 0);
    initializeCipher(true);
}

void AbstractCBCCipher::initializeCipher(bool full) {
    initializePlatformCipher([&] {
        if (full)
            cipher_->init(mode_ == ENCRYPT_MODE, key_, iv_);
        else
            cipher_->reinitIv(iv_);  // same key and direction: only the chain restarts
    });
}

// The next IV is the last ciphertext block. Encryption finds it at the end of the output (bytes 16
// to 31 of a 32-byte call with 16-byte blocks); decryption takes the copy saved beforehand.
void AbstractCBCCipher::updateIV(std::span<const std::uint8_t> saved, std::span<std::uint8_t> dst,
                                 std::size_t dstOffset, int length) {
    const auto bs = iv_.size();
    // Less than one block holds no complete ciphertext block, so the chaining value stays as it
    // was.
    if (static_cast<std::size_t>(length) < bs) return;
    if (mode_ == ENCRYPT_MODE)
        std::memcpy(iv_.data(), dst.data() + dstOffset + static_cast<std::size_t>(length) - bs, bs);
    else
        std::memcpy(iv_.data(), saved.data(), bs);
}

void AbstractCBCCipher::transform(std::span<const std::uint8_t> src, std::size_t srcOffset,
                                  std::span<std::uint8_t> dst, std::size_t dstOffset, int length) {
    if (length < 1) return;
    checkBuffers(src, srcOffset, dst, dstOffset, length);
    const auto bs = static_cast<std::size_t>(getBlockSize());
    const auto len = static_cast<std::size_t>(length);
    // Must happen before update(): decrypting in place overwrites the ciphertext that the next IV
    // is taken from.
    if (mode_ != ENCRYPT_MODE && len >= bs && saved_.size() == bs)
        std::memcpy(saved_.data(), src.data() + srcOffset + len - bs, bs);
    const int n = translateTransformErrors(
        "CBC", [&] { return cipher_->update(src.data() + srcOffset, length, dst.data() + dstOffset); });
    // Held-back output is collected right behind the first part: with length 32 and n 16,
    // doFinal() must supply the other 16 bytes.
    if (n < length) {
        const int m =
            translateTransformErrors("CBC", [&] { return cipher_->doFinal(dst.data() + dstOffset + n); });
        if (n + m != length)
            throw IOException("Cipher did not return all bytes: " + std::to_string(n + m) + " != " + std::to_string(length));
    } else if (forceNewMode()) {
        translateTransformErrors("CBC", [&] { return cipher_->doFinal(nullptr); });
    } else {
        // The provider cipher carries its own chain onward here; iv_ is still kept current because
        // a later call may need to restart from it.
        updateIV(saved_, dst, dstOffset, length);
        return;
    }
    // iv_ has to be updated before the restart, which loads it into the provider cipher.
    updateIV(saved_, dst, dstOffset, length);
    initializeCipher(false);
}

}  // namespace quorlin::common
