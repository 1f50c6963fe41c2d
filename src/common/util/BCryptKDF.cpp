/*
 * Derives a key by hashing the passphrase once with SHA-512 and computing as many 32-byte blocks
 * as the key needs. Each block starts from a SHA-512 of the salt and its block number, and each
 * further round takes the SHA-512 of the previous round's output as its salt; the XOR of all
 * rounds is the block's result. The results are then interleaved over the key. A dry run of the
 * same placement code fixes the block count beforehand, so both passes must keep identical
 * arithmetic.
 */
#include "common/util/BCryptKDF.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/util/BCrypt.h"
#include "common/util/OpenSsl.h"

namespace quorlin::common {

namespace {

constexpr std::size_t kHashSize = 64;   // SHA-512
constexpr std::size_t kBlockSize = 32;  // one bcrypt_hash result
// At this limit stride and amount below are both 32, so 32 blocks each give all their bytes.
constexpr std::size_t kMaxOutput = 1024;
// The plaintext OpenBSD's bcrypt_hash enciphers.
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";

using Sha512 = std::array<std::uint8_t, kHashSize>;

// SHA-512 through the provider, over the concatenation of the parts.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_) throw IllegalStateException("Cannot create a SHA-512 digest");
    }
    Sha512 hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
        Sha512 out{};
        unsigned int len = 0;
        // Initialising on every call discards earlier input, which lets one context serve the
        // salts and all rounds. Because that context is shared, calls on one Digest must not
        // overlap.
        if (EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx_.get(), a.data(), a.size()) != 1 ||
            (!b.empty() && EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) != 1) ||
            EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != kHashSize) {
            throw NoSuchAlgorithmException("SHA-512 digest failed");
        }
        return out;
    }

private:
    EvpMdCtxPtr ctx_;
};

const std::uint8_t* magicBytes() { return reinterpret_cast<const std::uint8_t*>(kMagic); }

// Enciphers the magic text 64 times with the state and writes the words little-endian.
void finishBlock(const BCrypt& state, std::uint8_t* out) {
    // The span stops at 32 bytes and so leaves out the terminating zero of kMagic.
    std::span<const std::uint8_t> magic(magicBytes(), kBlockSize);
    std::uint32_t cdata[8];
    std::size_t pos = 0;
    // Eight words of 4 bytes use the text exactly once.
    for (std::uint32_t& w : cdata) w = BCrypt::streamtoword(magic, pos, kBlockSize);
    for (int i = 0; i < 64; ++i) state.blf_enc(cdata);
    for (std::size_t i = 0; i < 8; ++i) {
        // Words are read big-endian but written lowest byte first: 0x01020304 becomes 04 03 02 01.
        // The format requires this order; changing it would change every derived key.
        out[4 * i] = static_cast<std::uint8_t>(cdata[i]);
        out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
    }
    OPENSSL_cleanse(cdata, sizeof(cdata));
}

// Mixes salt and passphrase in one salted expansion, then alternates plain expansions 64 times,
// salt before passphrase. Each expansion builds on the state left by the last, so the order is
// part of the result.
void hashBlock(std::span<const std::uint8_t> sha2pass, std::span<const std::uint8_t> sha2salt,
               std::uint8_t* out) {
    BCrypt state;
    state.ekskey(sha2salt, sha2pass);
    for (int i = 0; i < 64; ++i) {
        state.key(sha2salt, sha2salt.size());
        state.key(sha2pass, sha2pass.size());
    }
    finishBlock(state, out);
}

// Two block hashes with the same passphrase, computed side by side.
void hashTwoBlocks(std::span<const std::uint8_t> sha2pass, std::span<const std::uint8_t> saltA,
                   std::span<const std::uint8_t> saltB, std::uint8_t* outA, std::uint8_t* outB) {
    BCrypt a;
    BCrypt b;
    // These steps mirror hashBlock exactly. Whether a block is computed in a pair or alone depends
    // only on the block count, so a change in one function must be made in the other too.
    BCrypt::ekskey(a, saltA, b, saltB, sha2pass);
    for (int i = 0; i < 64; ++i) {
        BCrypt::key(a, saltA, b, saltB);
        BCrypt::key(a, sha2pass, b, sha2pass);
    }
    finishBlock(a, outA);
    finishBlock(b, outB);
}

// Stores result bytes of block `count` at their strided places; returns how many were stored.
std::size_t place(std::vector<std::uint8_t>* key, std::size_t keyLength, std::size_t stride, std::size_t& amount,
                  std::size_t remaining, std::size_t count, const std::uint8_t* result) {
    // amount belongs to the caller and shrinks once fewer bytes remain than a block would supply.
    amount = std::min(amount, remaining);
    std::size_t stored = 0;
    for (std::size_t i = 0; i < amount; ++i) {
        // Block 1 fills positions 0, stride, 2 * stride and so on, block 2 starts at position 1.
        // For a 48-byte key, stride is 2 and amount 24: block 1 takes the even positions, block 2
        // the odd ones.
        std::size_t dest = i * stride + (count - 1);
        // For 97 bytes, stride is 4 and amount 25. Block 2 would put its 25th byte at 97, past the
        // end, so it stores 24. The caller must subtract this stored count, not amount, or the key
        // would keep unfilled bytes.
        if (dest >= keyLength) break;
        // A null key makes this a dry run that only counts.
        if (key) (*key)[dest] = result[i];
        ++stored;
    }
    return stored;
}

}  // namespace

std::vector<std::uint8_t> BCryptKDF::bcrypt_hash(std::span<const std::uint8_t> hashedPassphrase,
                                                 std::span<const std::uint8_t> hashedSalt) {
    // Both inputs are read cyclically, so an empty one could supply no words. Lengths other than
    // 64 are not rejected.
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
    // Tested before the cast, which would turn -1 into a huge size and lead to the wrong
    // exception.
    if (outputLength < 0) throw NegativeArraySizeException(std::to_string(outputLength));
    const auto keyLength = static_cast<std::size_t>(outputLength);
    if (rounds < 1) throw IllegalArgumentException("Not enough rounds.");
    // Refusing a zero length also protects the division below, where stride would be 0.
    if (passphrase.empty() || salt.empty() || keyLength == 0 || keyLength > kMaxOutput) {
        throw IllegalArgumentException("Invalid pass, salt or key.");
    }
    std::vector<std::uint8_t> key(keyLength);
    // Both divisions round up. Since stride is at least keyLength / 32, amount stays within the 32
    // bytes of a block.
    const std::size_t stride = (keyLength + kBlockSize - 1) / kBlockSize;
    std::size_t amount = (keyLength + stride - 1) / stride;

    // How many blocks the placement below consumes.
    std::size_t blocks = 0;
    {
        // A copy, because the dry run may shrink it: for 97 bytes it ends at 24, while the real
        // placement must start from 25.
        std::size_t amt = amount;
        for (std::size_t remaining = keyLength; remaining > 0;) {
            ++blocks;
            remaining -= place(nullptr, keyLength, stride, amt, remaining, blocks, nullptr);
        }
    }

    // Each block is an independent chain of rounds; they are computed two at a time.
    Digest sha;
    Sha512 sha2pass = sha.hash(passphrase);
    std::vector<std::uint8_t> results(blocks * kBlockSize);
    auto saltFor = [&](std::size_t count) {
        // The block number is appended big-endian and counts from 1, while results is indexed from
        // 0.
        const std::uint8_t countBytes[4] = {static_cast<std::uint8_t>(count >> 24),
                                            static_cast<std::uint8_t>(count >> 16),
                                            static_cast<std::uint8_t>(count >> 8),
                                            static_cast<std::uint8_t>(count)};
        return sha.hash(salt, countBytes);
    };
    Sha512 saltA{};
    Sha512 saltB{};
    std::uint8_t blockA[kBlockSize];
    std::uint8_t blockB[kBlockSize];
    // With three blocks, as for a 65-byte key, the first two run as a pair and the third takes the
    // else branch.
    for (std::size_t first = 0; first < blocks; first += 2) {
        std::uint8_t* resultA = &results[first * kBlockSize];
        saltA = saltFor(first + 1);
        if (first + 1 < blocks) {
            std::uint8_t* resultB = &results[(first + 1) * kBlockSize];
            saltB = saltFor(first + 2);
            hashTwoBlocks(sha2pass, saltA, saltB, blockA, blockB);
            std::copy(blockA, blockA + kBlockSize, resultA);
            std::copy(blockB, blockB + kBlockSize, resultB);
            // Round one is already in the results, so with rounds equal to 1 this loop is skipped.
            // Each salt depends on the previous output, which is why the pairing is across blocks
            // and not across rounds.
            for (int r = 1; r < rounds; ++r) {
                saltA = sha.hash(std::span<const std::uint8_t>(blockA, kBlockSize));
                saltB = sha.hash(std::span<const std::uint8_t>(blockB, kBlockSize));
                hashTwoBlocks(sha2pass, saltA, saltB, blockA, blockB);
                for (std::size_t j = 0; j < kBlockSize; ++j) {
                    resultA[j] ^= blockA[j];
                    resultB[j] ^= blockB[j];
                }
            }
        } else {
            hashBlock(sha2pass, saltA, blockA);
            std::copy(blockA, blockA + kBlockSize, resultA);
            for (int r = 1; r < rounds; ++r) {
                saltA = sha.hash(std::span<const std::uint8_t>(blockA, kBlockSize));
                hashBlock(sha2pass, saltA, blockA);
                for (std::size_t j = 0; j < kBlockSize; ++j) resultA[j] ^= blockA[j];
            }
        }
    }

    std::size_t remaining = keyLength;
    for (std::size_t count = 1; remaining > 0; ++count) {
        remaining -= place(&key, keyLength, stride, amount, remaining, count, &results[(count - 1) * kBlockSize]);
    }
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again. The returned key is left for the caller to wipe.
    OPENSSL_cleanse(results.data(), results.size());
    OPENSSL_cleanse(saltA.data(), saltA.size());
    OPENSSL_cleanse(saltB.data(), saltB.size());
    OPENSSL_cleanse(blockA, sizeof(blockA));
    OPENSSL_cleanse(blockB, sizeof(blockB));
    OPENSSL_cleanse(sha2pass.data(), sha2pass.size());
    return key;
}

}  // namespace quorlin::common
