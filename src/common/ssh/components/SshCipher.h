// The cipher component interface. Sizes are in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ssh/components/SecureComponent.h"

namespace quorlin::common {

class SshCipher : public virtual SshComponent, public virtual SecureComponent {
public:
    static constexpr int ENCRYPT_MODE = 0;
    static constexpr int DECRYPT_MODE = 1;

    // Block size: packets are padded to it and this many IV bytes are derived.
    virtual int getBlockSize() const = 0;
    // Number of key bytes the cipher uses.
    virtual int getKeyLength() const = 0;
    // Length of the tag the cipher appends itself; 0 for a cipher that does not authenticate.
    virtual int getMacLength() const = 0;
    // Prepares the cipher for one direction (mode 0 encrypts, 1 decrypts). IV and key material
    // may be longer than needed; the leading bytes are taken. Calling it again re-keys.
    virtual void init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) = 0;
    // True for ciphers that authenticate the packet themselves (AEAD).
    virtual bool isMAC() const = 0;
    // Transforms `length` bytes of `src` from `srcOffset` into `dst` from `dstOffset`, continuing
    // the state of earlier calls. Source and destination may be the same range (in place).
    // Buffer checks use the whole spans' sizes.
    virtual void transform(std::span<const std::uint8_t> src, std::size_t srcOffset,
                           std::span<std::uint8_t> dst, std::size_t dstOffset, int length) = 0;

    // In-place convenience over a whole buffer.
    void transformInPlace(std::span<std::uint8_t> data) {
        transform(data, 0, data, 0, static_cast<int>(data.size()));
    }
};

}  // namespace quorlin::common
