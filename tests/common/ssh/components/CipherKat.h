// Known-answer helpers shared by the cipher tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ssh/components/SshCipher.h"
#include "common/util/Text.h"

namespace quorlin::common::test {

inline std::vector<std::uint8_t> hx(std::string_view s) { return text::fromHex(s); }

// NIST SP 800-38A, appendix F: the four plaintext blocks and the keys.
inline const char* const kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
inline const char* const kAes128Key = "2b7e151628aed2a6abf7158809cf4f3c";
inline const char* const kAes256Key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Runs `in` through a freshly keyed cipher in chunks of `chunk` bytes (in place), returns the result.
inline std::vector<std::uint8_t> runChunks(SshCipher& c, int mode, const std::vector<std::uint8_t>& key,
                                           const std::vector<std::uint8_t>& iv, std::vector<std::uint8_t> data,
                                           std::size_t chunk) {
    c.init(mode, iv, key);
    for (std::size_t off = 0; off < data.size(); off += chunk)
        c.transform(data, off, data, off, static_cast<int>(std::min(chunk, data.size() - off)));
    return data;
}

// Encrypts and decrypts the vector whole, in blocks, and into a separate destination.
template <typename Cipher>
void checkKat(const char* key, const char* iv, const char* plain, const char* cipherHex) {
    const auto k = hx(key), v = hx(iv), p = hx(plain), c = hx(cipherHex);
    Cipher enc, dec;
    const std::size_t bs = static_cast<std::size_t>(enc.getBlockSize());
    for (std::size_t chunk : {p.size(), bs, 2 * bs}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        EXPECT_EQ(text::toHex(runChunks(enc, SshCipher::ENCRYPT_MODE, k, v, p, chunk)), text::toHex(c));
        EXPECT_EQ(text::toHex(runChunks(dec, SshCipher::DECRYPT_MODE, k, v, c, chunk)), text::toHex(p));
    }
    // Separate source and destination.
    dec.init(SshCipher::DECRYPT_MODE, v, k);
    std::vector<std::uint8_t> out(c.size());
    dec.transform(c, 0, out, 0, static_cast<int>(c.size()));
    EXPECT_EQ(out, p);
}

}  // namespace quorlin::common::test
