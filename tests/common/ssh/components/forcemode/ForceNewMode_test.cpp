// The CBC and CTR ciphers with their force-new-mode flags on: the provider cipher is flushed
// and re-initialised after every call, and the chain or counter must carry over exactly. The
// flags are read once per process, so this program sets them before any cipher exists.
#include <gtest/gtest.h>

#include "../CipherKat.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/SystemProperties.h"

namespace quorlin::common {
namespace {

const bool flagsSet = [] {
    SystemProperties::set("mirvane.forceNewCBCMode", "TRUE");
    SystemProperties::set("mirvane.forceNewCTRMode", "true");
    return true;
}();

TEST(ForceNewModeTest, FlagsAreReadOnceAndIgnoreCase) {
    ASSERT_TRUE(flagsSet);
    AES128Cbc first;
    EXPECT_TRUE(AbstractCBCCipher::forceNewMode());
    EXPECT_TRUE(AbstractCTRCipher::forceNewMode());
    SystemProperties::set("mirvane.forceNewCBCMode", "yes");
    AES128Cbc second;
    EXPECT_TRUE(AbstractCBCCipher::forceNewMode());  // changing the property later has no effect
}

TEST(ForceNewModeTest, ChainAndCounterSurviveReinitialisation) {
    test::checkKat<AES128Cbc>(test::kAes128Key, "000102030405060708090a0b0c0d0e0f", test::kSp800Plain,
                              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    test::checkKat<AES256Ctr>(test::kAes256Key, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", test::kSp800Plain,
                              "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                              "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    test::checkKat<TripleDesCtr>("0123456789abcdef23456789abcdef01456789abcdef0123", "ffffffffffffffff",
                                 "54686520717569636b2062726f776e20666f78206a756d7073206f766572207468"
                                 "65206c617a7920646f672e2e2e2e21",
                                 "a9cd848b5151db4a259a11eef6fca54038d181ac88d8543cfcecc4400b872cba"
                                 "d365731f81c357c07a05624c32c3f5d6");
}

// After a 32-byte call from a counter whose low 8 bytes are all ones, the next call runs from
// counter + 2, with the carry moving into the high half.
TEST(ForceNewModeTest, CounterCarryAcrossTheLow64Bits) {
    const auto key = test::hx(test::kAes128Key);
    const auto start = test::hx("00ffffffffffffffffffffffffffffff");
    AES128Ctr split, reference;
    std::vector<std::uint8_t> a(48, 0), b(48, 0);
    split.init(0, start, key);
    split.transform(a, 0, a, 0, 32);
    split.transform(a, 32, a, 32, 16);
    reference.init(0, test::hx("01000000000000000000000000000001"), key);
    reference.transform(b, 32, b, 32, 16);
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 32, a.end()), std::vector<std::uint8_t>(b.begin() + 32, b.end()));
}

}  // namespace
}  // namespace quorlin::common
