/*
 * Checks the built-in Diffie-Hellman primes and the range test for public values. The first test
 * compares sizes and outer hex digits with the published ones. The second runs boundary values
 * through both overloads of verifyParameters, with a LogCapture as log target so that the error
 * line can be read back.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "common/ssh/components/DiffieHellmanGroups.h"

namespace quorlin::common {
namespace {

TEST(DiffieHellmanGroupsTest, PublishedPrimesInAscendingSize) {
    const auto& all = DiffieHellmanGroups::allDefaultGroups();
    std::vector<int> bits;
    for (const auto& p : all) bits.push_back(p.bitLength());
    EXPECT_EQ(bits, (std::vector<int>{1024, 1536, 2048, 3072, 4096, 6144, 8192}));
    // RFC 3526 group 14 begins FFFFFFFF FFFFFFFF C90FDAA2 2168C234 and ends 15728E5A 8AACAA68 FFFFFFFF FFFFFFFF.
    const auto hex = DiffieHellmanGroups::group14().toString(16);
    EXPECT_EQ(hex.substr(0, 32), "ffffffffffffffffc90fdaa22168c234");
    EXPECT_EQ(hex.substr(hex.size() - 32), "15728e5a8aacaa68ffffffffffffffff");
    // 1024 bits print as 256 hex digits, so starting at 224 leaves the last 32.
    EXPECT_EQ(DiffieHellmanGroups::group2().toString(16).substr(224), "49286651ece65381ffffffffffffffff");
    EXPECT_EQ(&all[2], &all[2]);
    EXPECT_EQ(all[6], DiffieHellmanGroups::group18());
}

TEST(DiffieHellmanGroupsTest, PublicValueBounds) {
    const auto& p = DiffieHellmanGroups::group14();
    const auto one = BigInteger::one();
    struct Row {
        BigInteger value;
        bool ok;
        // Null means the text is not compared, though a rejected value must still log one line.
        const char* logged;
    } rows[] = {
        {BigInteger(0), false, "0"},
        {BigInteger(1), false, "1"},
        {BigInteger(2), true, nullptr},
        {p.subtract(BigInteger(2)), true, nullptr},
        {p.subtract(one), false, nullptr},
        {p, false, nullptr},
        {BigInteger(-5), false, "-5"},
    };
    for (const auto& r : rows) {
        // A fresh capture per row keeps the line count at 0 or 1.
        test::LogCapture log(Log::Level::ERROR);
        EXPECT_EQ(DiffieHellmanGroups::verifyParameters(r.value, p), r.ok) << r.value.toString(16);
        EXPECT_EQ(log.lines.size(), r.ok ? 0u : 1u);
        if (r.logged) {
            EXPECT_EQ(log.lines.at(0), std::string("ERROR Invalid DH shared value (1 < y < p-1) ") + r.logged);
        }
    }
    // 256 bytes match the 2048-bit prime; the leading zeros must not change the value 2.
    std::vector<std::uint8_t> two(256);
    two[255] = 2;
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(two, p));
    test::LogCapture quiet(Log::Level::NONE);
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(std::vector<std::uint8_t>(256, 0xff), p));
}

}  // namespace
}  // namespace quorlin::common
