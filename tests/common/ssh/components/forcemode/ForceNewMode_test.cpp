// The CBC and CTR ciphers with their force-new-mode flags on: the provider cipher is flushed
// and re-initialised after every call, and the chain or counter must carry over exactly. The
// flags are read once per process, so this program sets them before any cipher exists.
#include <gtest/gtest.h>

#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/SystemProperties.h"
#include "support/Bytes.h"
#include "support/CipherKat.h"

namespace quorlin::common {
namespace {

namespace kat = quorlin::test;
using quorlin::test::hex;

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
    kat::checkKat<AES128Cbc>(kat::kAes128CbcKat);
    kat::checkKat<AES256Ctr>(kat::kAes256CtrKat);
    kat::checkKat<TripleDesCtr>(kat::kTripleDesCtrKat);
}

// After a 32-byte call from a counter whose low 8 bytes are all ones, the next call runs from
// counter + 2, with the carry moving into the high half.
TEST(ForceNewModeTest, CounterCarryAcrossTheLow64Bits) {
    const auto key = hex(kat::kAes128Key);
    const auto start = hex("00ffffffffffffffffffffffffffffff");
    AES128Ctr split, reference;
    std::vector<std::uint8_t> a(48, 0), b(48, 0);
    split.init(0, start, key);
    split.transform(a, 0, a, 0, 32);
    split.transform(a, 32, a, 32, 16);
    reference.init(0, hex("01000000000000000000000000000001"), key);
    reference.transform(b, 32, b, 32, 16);
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 32, a.end()), std::vector<std::uint8_t>(b.begin() + 32, b.end()));
}

}  // namespace
}  // namespace quorlin::common
