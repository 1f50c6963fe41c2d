// A cipher object of the cryptography provider, created from a transformation name such as
// "AES/CBC/NoPadding" and a key length. One EVP context is kept for the object's whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/ssh/components/vask/VaskProvider.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

// The provider could not process a length that is not a whole number of blocks.
QUORLIN_DECLARE_ERROR(IllegalBlockSizeException, GeneralSecurityException)

class PlatformCipher {
public:
    virtual ~PlatformCipher() = default;

    // Raises NoSuchAlgorithmException for an unknown transformation and NoSuchPaddingException
    // for an unknown padding.
    static std::unique_ptr<PlatformCipher> create(const std::string& transformation, int keyLength);

    virtual int getBlockSize() const = 0;
    // (Re)initialises in the given direction with the key and IV (an empty IV keeps none).
    // Raises InvalidKeyException or InvalidAlgorithmParameterException.
    virtual void init(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) = 0;
    // Sets a new IV keeping key and direction (cheap re-initialisation).
    virtual void reinitIv(std::span<const std::uint8_t> iv) = 0;
    // Processes len bytes (in may equal out); returns the bytes written. Raises IllegalStateException
    // before init.
    virtual int update(const std::uint8_t* in, int len, std::uint8_t* out) = 0;
    // Flushes what was held back into out; returns the count.
    virtual int doFinal(std::uint8_t* out) = 0;
    // Authenticated-encryption extras (GCM only).
    virtual void updateAAD(std::span<const std::uint8_t> aad);
    virtual void getTag(std::span<std::uint8_t> tag);
    // Raises AEADBadTagException when the tag does not verify.
    virtual void checkTag(std::span<const std::uint8_t> tag);
    // The name of the provider that serves the cipher ("default", "legacy").
    virtual std::string getProvider() const = 0;
};

}  // namespace quorlin::common
