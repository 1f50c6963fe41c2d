// Base of every cipher that runs on a cipher of the cryptography provider: binds the SSH name,
// level and priority to a platform transformation and creates the platform cipher at once.
#pragma once

#include <memory>
#include <string>

#include "common/ssh/components/AbstractSshCipher.h"
#include "common/ssh/components/vask/PlatformCipher.h"

namespace quorlin::common {

class AbstractVaskCipher : public AbstractSshCipher {
public:
    int getBlockSize() const override { return cipher_->getBlockSize(); }
    int getKeyLength() const override { return keyLength_; }
    // Passes the bytes through the platform cipher, continuing its running state.
    void transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dst,
                   std::size_t dstOffset, int length) override;
    // Name of the provider that serves the platform cipher.
    std::string getProvider() const { return cipher_->getProvider(); }

protected:
    // Raises IOException "Padding type not supported" or "Algorithm not supported:" + the
    // transformation when the provider lacks it.
    AbstractVaskCipher(std::string transformation, std::string keySpecAlgorithm, int keyLength, std::string algorithm,
                       SecurityLevel level, std::int32_t priority);

    std::unique_ptr<PlatformCipher> createCipher(const std::string& transformation) const;
    // createCipher of this cipher's transformation; a padding or algorithm the provider lacks
    // raises IOException "Padding type not supported" or "Algorithm not supported:" + the
    // transformation.
    std::unique_ptr<PlatformCipher> createPlatformCipher() const;

    // IndexOutOfBoundsException when the key material is shorter than the key length.
    void checkKeyMaterial(std::span<const std::uint8_t> keydata) const;
    // IndexOutOfBoundsException when the IV is shorter than the block size.
    void checkBlockIv(std::span<const std::uint8_t> iv) const;

    // Runs a (re)initialisation of the platform cipher; a key or parameter it refuses becomes
    // IOException "Invalid encryption key" or "Invalid algorithm parameter".
    template <typename F>
    static void initializePlatformCipher(F&& f) {
        try {
            f();
        } catch (const InvalidKeyException&) {
            throw IOException("Invalid encryption key", std::current_exception());
        } catch (const InvalidAlgorithmParameterException&) {
            throw IOException("Invalid algorithm parameter", std::current_exception());
        }
    }

    // Runs a platform cipher call of a block mode's transform; its block size, padding and buffer
    // errors become IOException "<error> in <mode> cipher transform".
    template <typename F>
    static auto translateTransformErrors(const char* mode, F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (const IllegalBlockSizeException&) {
            throw IOException(std::string("Illegal block size in ") + mode + " cipher transform",
                              std::current_exception());
        } catch (const BadPaddingException&) {
            throw IOException(std::string("Bad padding in ") + mode + " cipher transform", std::current_exception());
        } catch (const ShortBufferException&) {
            throw IOException(std::string("Short buffer in ") + mode + " cipher transform", std::current_exception());
        }
    }

    const std::string transformation_;
    const std::string keySpecAlgorithm_;
    const int keyLength_;
    std::unique_ptr<PlatformCipher> cipher_;
};

}  // namespace quorlin::common
