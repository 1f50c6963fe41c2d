// Provider-backed digest with the SSH encodings of integers, strings and mpints.
#pragma once

#include <string>

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/vask/VaskProvider.h"

namespace quorlin::common {

// Each object holds a single running hash, so two computations that overlap in time need two
// objects; sharing one would mix their input.
class AbstractDigest : public Digest {
public:
    // Raises NoSuchAlgorithmException when the provider knows no digest of that name.
    explicit AbstractDigest(const std::string& algorithm);

    using Digest::putBytes;
    // Adds the bytes as they are, with no length in front, unlike putString() and putBigInteger().
    void putBytes(std::span<const std::uint8_t> bytes) override;
    void putBytes(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length) override;
    void putByte(std::uint8_t b) override;
    void putInt(std::int32_t v) override;
    void putString(std::string_view text) override;
    void putBigInteger(const BigInteger& v) override;
    // Ends the current message and begins an empty one, so a second call straight after the first
    // returns the hash of no input.
    std::vector<std::uint8_t> doFinal() override;
    void reset() override;
    // Name of the provider that serves the digest.
    std::string getProvider() const;

private:
    // Kept for the life of the object, because doFinal() and reset() start the context with it
    // again.
    EvpMdPtr md_;
    EvpMdCtxPtr ctx_;
};

// Defines a digest class with its factory nested inside. ProviderName is the one name the provider
// is asked for, while the arguments after it are the keys the factory reports. SHA1Digest, for
// example, fetches "SHA-1" and is listed under both "SHA-1" and "SHA1". A further alias only has
// to be added at the end of the list.
#define QUORLIN_DIGEST_CLASS(Class, ProviderName, ...)                                        \
    class Class : public AbstractDigest {                                                     \
    public:                                                                                   \
        Class() : AbstractDigest(ProviderName) {}                                             \
        class Class##Factory : public SimpleComponentFactory<Digest, Class> {                 \
        public:                                                                               \
            std::vector<std::string> getKeys() const override { return {__VA_ARGS__}; }       \
        };                                                                                    \
    };

QUORLIN_DIGEST_CLASS(MD5Digest, "MD5", "MD5")
QUORLIN_DIGEST_CLASS(SHA1Digest, "SHA-1", "SHA-1", "SHA1")
QUORLIN_DIGEST_CLASS(SHA256Digest, "SHA-256", "SHA-256", "SHA256")
QUORLIN_DIGEST_CLASS(SHA384Digest, "SHA-384", "SHA-384", "SHA384")
QUORLIN_DIGEST_CLASS(SHA512Digest, "SHA-512", "SHA-512", "SHA512")

#undef QUORLIN_DIGEST_CLASS

}  // namespace quorlin::common
