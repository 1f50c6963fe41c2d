/*
 * Runs a provider hash over a running message. The constructor fetches the algorithm and starts a
 * context, the put methods feed that one context, and doFinal() returns the hash and starts the
 * context again. Integers go in as four big-endian bytes, and strings and big integers get their
 * byte count in that form in front. The hash therefore depends on the exact order and kind of the
 * put calls.
 */
#include "common/ssh/components/vask/AbstractDigest.h"

#include <openssl/provider.h>

#include "common/util/BigInteger.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

AbstractDigest::AbstractDigest(const std::string& algorithm) {
    (void)VaskProvider::getProviderForAlgorithm(algorithm);
    md_.reset(EVP_MD_fetch(nullptr, algorithm.c_str(), nullptr));
    if (!md_) throw NoSuchAlgorithmException(algorithm + " MessageDigest not available");
    ctx_.reset(EVP_MD_CTX_new());
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1)
        throw NoSuchAlgorithmException(algorithm + " MessageDigest not available");
}

void AbstractDigest::putBytes(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

void AbstractDigest::putBytes(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length) {
    // The length is compared with what is left after the offset, because offset + length could
    // wrap around and pass the test.
    if (offset > bytes.size() || length > bytes.size() - offset)
        throw IndexOutOfBoundsException("Range [" + std::to_string(offset) + ", " + std::to_string(offset) + " + " +
                                        std::to_string(length) + ") out of bounds for length " +
                                        std::to_string(bytes.size()));
    EVP_DigestUpdate(ctx_.get(), bytes.data() + offset, length);
}

void AbstractDigest::putByte(std::uint8_t b) { EVP_DigestUpdate(ctx_.get(), &b, 1); }

void AbstractDigest::putInt(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                               static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
    EVP_DigestUpdate(ctx_.get(), b, 4);
}

void AbstractDigest::putString(std::string_view text) {
    // The prefix counts bytes, not characters: "abc" is hashed as 00 00 00 03 61 62 63, and an
    // empty string still adds four zero bytes.
    putInt(static_cast<std::int32_t>(text.size()));
    EVP_DigestUpdate(ctx_.get(), text.data(), text.size());
}

void AbstractDigest::putBigInteger(const BigInteger& v) {
    auto bytes = v.toTwosComplement();
    putInt(static_cast<std::int32_t>(bytes.size()));
    putBytes(bytes);
}

std::vector<std::uint8_t> AbstractDigest::doFinal() {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md_.get())));
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    out.resize(n);
    // Begins the next message at once, so a caller can go on putting data without calling reset().
    EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr);
    return out;
}

// Drops whatever was put since the last start, without producing a hash.
void AbstractDigest::reset() { EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr); }

std::string AbstractDigest::getProvider() const {
    const OSSL_PROVIDER* p = EVP_MD_get0_provider(md_.get());
    return p ? OSSL_PROVIDER_get0_name(p) : "default";
}

}  // namespace quorlin::common
