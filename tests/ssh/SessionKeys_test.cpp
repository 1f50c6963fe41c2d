// Session key derivation (RFC 4253 section 7.2) against hashes computed step by step with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "common/ssh/components/ComponentManager.h"
#include "ssh/transport/SessionKeys.h"

namespace quorlin::ssh {
namespace {

// Hashes the parts one after another, which equals the hash of their concatenation; no separators
// or lengths go in between.
std::vector<std::uint8_t> hash(const EVP_MD* md, const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> out(EVP_MD_get_size(md));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (const auto& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SessionKeys, BlocksExtendAsRfc4253Says) {
    // The leading zero byte keeps the number positive, because the top bit of 0x9a is set.
    const std::vector<std::uint8_t> k = {0x00, 0x9a, 0x11, 0x22};  // mpint value bytes
    // In the hash K stands as an mpint, so its 4-byte length comes before the value.
    const std::vector<std::uint8_t> mpintK = concat({0, 0, 0, 4}, k);
    const std::vector<std::uint8_t> h(32, 0x5a), sessionId(32, 0x3c);
    // The block count is the length divided by the digest size, rounded up: 64 bytes from the 20
    // of SHA-1 take 4 blocks.
    struct Case {
        const char* name;
        const EVP_MD* md;
        std::size_t length;
        std::size_t blocks;
    } cases[] = {{"SHA-256", EVP_sha256(), 32, 1}, {"SHA-256", EVP_sha256(), 64, 2}, {"SHA-1", EVP_sha1(), 64, 4}};
    for (const auto& c : cases) {
        auto digest = common::ComponentManager::getInstance().getDigest(c.name);
        const auto key = deriveSessionKey(*digest, k, h, 'C', sessionId, c.length);
        // The first block hashes K, H, the letter and the session id. Each further one hashes K, H
        // and all blocks so far.
        std::vector<std::uint8_t> expected = hash(c.md, {mpintK, h, {'C'}, sessionId});
        while (expected.size() < c.length) expected = concat(expected, hash(c.md, {mpintK, h, expected}));
        // The key keeps whole blocks and is not cut to the length asked for: 64 bytes with SHA-1
        // give 80.
        EXPECT_EQ(key.size(), c.blocks * static_cast<std::size_t>(EVP_MD_get_size(c.md))) << c.name << " " << c.length;
        EXPECT_EQ(std::vector<std::uint8_t>(key.span().begin(), key.span().end()), expected) << c.name;
    }
}

}  // namespace
}  // namespace quorlin::ssh
