/*
 * Creates the platform cipher for a transformation, checks key and IV sizes, and passes data
 * through the cipher. The constructor makes the cipher but nothing here keys it, so a subclass has
 * to do that before transform() is used. Missing algorithms and short buffers reported by the
 * platform layer leave here as IOException.
 */
#include "common/ssh/components/vask/AbstractVaskCipher.h"

namespace quorlin::common {

AbstractVaskCipher::AbstractVaskCipher(std::string transformation, std::string keySpecAlgorithm, int keyLength,
                                       std::string algorithm, SecurityLevel level, std::int32_t priority)
    : AbstractSshCipher(std::move(algorithm), level, priority),
      transformation_(std::move(transformation)),
      keySpecAlgorithm_(std::move(keySpecAlgorithm)),
      keyLength_(keyLength) {
    // getBlockSize() and getProvider() use cipher_ without a null check, so it has to exist from
    // construction on, before a key is known.
    cipher_ = createPlatformCipher();
}

// Returns a new cipher and leaves cipher_ as it is; a subclass that wants to replace the current
// one must assign the result and key it again.
std::unique_ptr<PlatformCipher> AbstractVaskCipher::createPlatformCipher() const {
    try {
        return createCipher(transformation_);
    } catch (const NoSuchPaddingException&) {
        throw IOException("Padding type not supported");
    } catch (const NoSuchAlgorithmException&) {
        throw IOException("Algorithm not supported:" + transformation_);
    }
}

std::unique_ptr<PlatformCipher> AbstractVaskCipher::createCipher(const std::string& transformation) const {
    // No provider is ever configured per algorithm; the default selection serves every name.
    (void)VaskProvider::getProviderForAlgorithm(transformation);
    return PlatformCipher::create(transformation, keyLength_);
}

void AbstractVaskCipher::checkKeyMaterial(std::span<const std::uint8_t> keydata) const {
    // Longer material passes: with a key length of 16, 32 bytes are accepted and 15 raise.
    if (keydata.size() < static_cast<std::size_t>(keyLength_))
        throw IndexOutOfBoundsException("Key material of " + std::to_string(keydata.size()) +
                                        " bytes is shorter than the key length " + std::to_string(keyLength_));
}

void AbstractVaskCipher::checkBlockIv(std::span<const std::uint8_t> iv) const {
    const auto bs = static_cast<std::size_t>(getBlockSize());
    if (iv.size() < bs)
        throw IndexOutOfBoundsException("IV of " + std::to_string(iv.size()) + " bytes is shorter than the block size " +
                                        std::to_string(bs));
}

void AbstractVaskCipher::transform(std::span<const std::uint8_t> src, std::size_t srcOffset,
                                   std::span<std::uint8_t> dst, std::size_t dstOffset, int length) {
    // A zero or negative length does nothing and returns before the buffer check, so the offsets
    // are not looked at in that case.
    if (length < 1) return;
    checkBuffers(src, srcOffset, dst, dstOffset, length);
    try {
        cipher_->update(src.data() + srcOffset, length, dst.data() + dstOffset);
    } catch (const ShortBufferException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    }
}

}  // namespace quorlin::common
