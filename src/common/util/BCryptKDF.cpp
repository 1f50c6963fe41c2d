#include "common/util/BCryptKDF.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/util/BCrypt.h"

namespace quorlin::common {

namespace {

constexpr std::size_t kHashSize = 64;   // SHA-512
constexpr std::size_t kBlockSize = 32;  // one bcrypt_hash result
constexpr std::size_t kMaxOutput = 1024;
// The plaintext OpenBSD's bcrypt_hash enciphers.
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";

using Sha512 = std::array<std::uint8_t, kHashSize>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-512 through the provider, over the concatenation of the parts.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_) throw IllegalStateException("Cannot create a SHA-512 digest");
    }
    Sha512 hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
        Sha512 out{};
        unsigned int len = 0;
        if (EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx_.get(), a.data(), a.size()) != 1 ||
            (!b.empty() && EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) != 1) ||
            EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != kHashSize) {
            throw NoSuchAlgorithmException("SHA-512 digest failed");
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

void hashBlock(std::span<const std::uint8_t> sha2pass, std::span<const std::uint8_t> sha2salt,
               std::uint8_t* out) {
    BCrypt state;
    state.ekskey(sha2salt, sha2pass);
    for (int i = 0; i < 64; ++i) {
        state.key(sha2salt, sha2salt.size());
        state.key(sha2pass, sha2pass.size());
    }
    const auto* magic = reinterpret_cast<const std::uint8_t*>(kMagic);
    std::span<const std::uint8_t> magicBytes(magic, kBlockSize);
    std::uint32_t cdata[8];
    std::size_t pos = 0;
    for (std::uint32_t& w : cdata) w = BCrypt::streamtoword(magicBytes, pos, kBlockSize);
    for (int i = 0; i < 64; ++i) state.blf_enc(cdata);
    for (std::size_t i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(cdata[i]);
        out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
    }
    OPENSSL_cleanse(cdata, sizeof(cdata));
}

}  // namespace

std::vector<std::uint8_t> BCryptKDF::bcrypt_hash(std::span<const std::uint8_t> hashedPassphrase,
                                                 std::span<const std::uint8_t> hashedSalt) {
    if (hashedPassphrase.empty() || hashedSalt.empty()) {
        throw IllegalArgumentException("Invalid pass, salt or key.");
    }
    std::vector<std::uint8_t> out(kBlockSize);
    hashBlock(hashedPassphrase, hashedSalt, out.data());
    return out;
}

std::vector<std::uint8_t> BCryptKDF::bcrypt_pbkdf(std::span<const std::uint8_t> passphrase,
                                                  std::span<const std::uint8_t> salt, int outputLength,
                                                  int rounds) {
    if (outputLength < 0) throw NegativeArraySizeException(std::to_string(outputLength));
    const auto keyLength = static_cast<std::size_t>(outputLength);
    if (rounds < 1) throw IllegalArgumentException("Not enough rounds.");
    if (passphrase.empty() || salt.empty() || keyLength == 0 || keyLength > kMaxOutput) {
        throw IllegalArgumentException("Invalid pass, salt or key.");
    }
    std::vector<std::uint8_t> key(keyLength);
    const std::size_t stride = (keyLength + kBlockSize - 1) / kBlockSize;
    std::size_t amount = (keyLength + stride - 1) / stride;

    Digest sha;
    Sha512 sha2pass = sha.hash(passphrase);
    Sha512 sha2salt{};
    std::uint8_t block[kBlockSize];
    std::uint8_t result[kBlockSize];
    std::size_t remaining = keyLength;
    for (std::uint32_t count = 1; remaining > 0; ++count) {
        const std::uint8_t countBytes[4] = {static_cast<std::uint8_t>(count >> 24),
                                            static_cast<std::uint8_t>(count >> 16),
                                            static_cast<std::uint8_t>(count >> 8),
                                            static_cast<std::uint8_t>(count)};
        sha2salt = sha.hash(salt, countBytes);
        hashBlock(sha2pass, sha2salt, block);
        std::copy(block, block + kBlockSize, result);
        for (int r = 1; r < rounds; ++r) {
            sha2salt = sha.hash(std::span<const std::uint8_t>(block, kBlockSize));
            hashBlock(sha2pass, sha2salt, block);
            for (std::size_t j = 0; j < kBlockSize; ++j) result[j] ^= block[j];
        }
        amount = std::min(amount, remaining);
        std::size_t stored = 0;
        for (std::size_t i = 0; i < amount; ++i) {
            std::size_t dest = i * stride + (count - 1);
            if (dest >= keyLength) break;
            key[dest] = result[i];
            ++stored;
        }
        remaining -= stored;
    }
    OPENSSL_cleanse(sha2pass.data(), sha2pass.size());
    OPENSSL_cleanse(sha2salt.data(), sha2salt.size());
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(result, sizeof(result));
    return key;
}

}  // namespace quorlin::common
