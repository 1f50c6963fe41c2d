// Known answers of the block ciphers, and the check that runs one through a cipher: whole, in
// blocks, in place and into a separate destination.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipher.h"
#include "common/util/Text.h"

namespace quorlin::test {

// One known answer, all in hexadecimal.
struct CipherKat {
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// NIST SP 800-38A, appendix F: the four plaintext blocks, the keys and the IVs.
inline constexpr const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
inline constexpr const char* kAes128Key = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr const char* kAes256Key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
inline constexpr const char* kSp800CbcIv = "000102030405060708090a0b0c0d0e0f";
inline constexpr const char* kSp800CtrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

inline constexpr CipherKat kAes128CbcKat{kAes128Key, kSp800CbcIv, kSp800Plain,
                                         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                                         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"};
inline constexpr CipherKat kAes256CbcKat{kAes256Key, kSp800CbcIv, kSp800Plain,
                                         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"};
inline constexpr CipherKat kAes128CtrKat{kAes128Key, kSp800CtrIv, kSp800Plain,
                                         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                                         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"};
inline constexpr CipherKat kAes256CtrKat{kAes256Key, kSp800CtrIv, kSp800Plain,
                                         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                                         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"};

// Triple DES: expected values from OpenSSL's command line and an independent counter-mode
// construction over DES-EDE3-ECB (the counter wraps from all ones). The plaintext is
// "The quick brown fox jumps over the lazy dog....!".
inline constexpr const char* kTripleDesKey = "0123456789abcdef23456789abcdef01456789abcdef0123";
inline constexpr const char* kQuickBrownFox =
    "54686520717569636b2062726f776e20666f78206a756d7073206f766572207468"
    "65206c617a7920646f672e2e2e2e21";
inline constexpr CipherKat kTripleDesCbcKat{kTripleDesKey, "f69f2445df4f9b17", kQuickBrownFox,
                                            "63693c3d378a862f8051ae7c2934a296aa6c3102b6e5b79eff6819426963a4c2"
                                            "be1dea5a0e774ea31346bb9052e0d90c"};
inline constexpr CipherKat kTripleDesCtrKat{kTripleDesKey, "ffffffffffffffff", kQuickBrownFox,
                                            "a9cd848b5151db4a259a11eef6fca54038d181ac88d8543cfcecc4400b872cba"
                                            "d365731f81c357c07a05624c32c3f5d6"};
// Eric Young's Blowfish CBC vector ("7654321 Now is the time for " and four zero bytes).
inline constexpr CipherKat kBlowfishCbcKat{"0123456789abcdeff0e1d2c3b4a59687", "fedcba9876543210",
                                           "37363534333231204e6f77206973207468652074696d6520666f722000000000",
                                           "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"};

// Runs `in` through a freshly keyed cipher in chunks of `chunk` bytes (in place), returns the result.
inline std::vector<std::uint8_t> runChunks(common::SshCipher& c, int mode, const std::vector<std::uint8_t>& key,
                                           const std::vector<std::uint8_t>& iv, std::vector<std::uint8_t> data,
                                           std::size_t chunk) {
    c.init(mode, iv, key);
    for (std::size_t off = 0; off < data.size(); off += chunk)
        c.transform(data, off, data, off, static_cast<int>(std::min(chunk, data.size() - off)));
    return data;
}

// Encrypts and decrypts the known answer whole, in blocks, and into a separate destination.
template <typename Cipher>
void checkKat(const CipherKat& kat) {
    using common::SshCipher;
    using common::text::fromHex;
    using common::text::toHex;
    const auto k = fromHex(kat.key), v = fromHex(kat.iv), p = fromHex(kat.plain), c = fromHex(kat.cipher);
    Cipher enc, dec;
    const std::size_t bs = static_cast<std::size_t>(enc.getBlockSize());
    for (std::size_t chunk : {p.size(), bs, 2 * bs}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        EXPECT_EQ(toHex(runChunks(enc, SshCipher::ENCRYPT_MODE, k, v, p, chunk)), toHex(c));
        EXPECT_EQ(toHex(runChunks(dec, SshCipher::DECRYPT_MODE, k, v, c, chunk)), toHex(p));
    }
    // Separate source and destination.
    dec.init(SshCipher::DECRYPT_MODE, v, k);
    std::vector<std::uint8_t> out(c.size());
    dec.transform(c, 0, out, 0, static_cast<int>(c.size()));
    EXPECT_EQ(out, p);
}

}  // namespace quorlin::test
