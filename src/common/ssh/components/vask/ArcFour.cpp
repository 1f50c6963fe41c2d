/*
 * Keys RC4 for one direction and, for the variants that ask for it, uses up the start of the
 * keystream before any packet data.
 */
#include "common/ssh/components/vask/ArcFour.h"

#include <openssl/crypto.h>

#include <vector>

namespace quorlin::common {

void AbstractArcFour::init(int mode, std::span<const std::uint8_t>, std::span<const std::uint8_t> keydata) {
    checkKeyMaterial(keydata);
    std::unique_ptr<PlatformCipher> fresh = createPlatformCipher();
    std::vector<std::uint8_t> key(keydata.begin(), keydata.begin() + keyLength_);
    try {
        fresh->init(mode == ENCRYPT_MODE, key, {});
    } catch (const GeneralSecurityException&) {
        OPENSSL_cleanse(key.data(), key.size());
        throw IOException("Invalid encryption key", std::current_exception());
    }
    OPENSSL_cleanse(key.data(), key.size());
    // Replaced only after keying succeeded, so a rejected key leaves the earlier cipher in place.
    cipher_ = std::move(fresh);
    if (discard_) {
        std::vector<std::uint8_t> drop(1536);
        // Encrypting zeros in place advances the keystream by 1536 bytes.
        cipher_->update(drop.data(), static_cast<int>(drop.size()), drop.data());
        OPENSSL_cleanse(drop.data(), drop.size());
    }
}

}  // namespace quorlin::common
