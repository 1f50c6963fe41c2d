// The prime-size probe over providers that accept some sizes only, and over this process's own.
#include <gtest/gtest.h>

#include <set>

#include "client/components/DhPrimeSizeProbe.h"
#include "common/util/Exceptions.h"
#include "support/Errors.h"

namespace quorlin::test {
namespace {

// A provider that accepts the sizes given and counts the trials.
struct Accepting {
    std::set<int> sizes;
    int trials = 0;
    client::DhPrimeSizeProbe::Trial trial() {
        return [this](const common::BigInteger& p) {
            ++trials;
            if (!sizes.count(p.bitLength())) throw common::InvalidAlgorithmParameterException(std::string("refused"));
        };
    }
};

TEST(DhPrimeSizeProbe, RecordsTheSmallestAndLargestSizeThatWork) {
    struct Case {
        std::set<int> accepted;
        int min, max;
    };
    const Case cases[] = {
        {{1024, 1536, 2048, 3072, 4096, 6144, 8192}, 1024, 8192},
        {{2048, 3072, 4096, 6144, 8192}, 2048, 8192},
        {{1024, 1536, 2048, 3072, 4096}, 1024, 4096},
        {{2048, 8192}, 2048, 8192},
    };
    for (const auto& c : cases) {
        Accepting provider{c.accepted};
        client::DhPrimeSizeProbe probe(provider.trial());
        probe.verifyDHPrimeThresholds();
        EXPECT_EQ(probe.minSupportedPrimeBits(), c.min);
        EXPECT_EQ(probe.maxSupportedPrimeBits(), c.max);
        EXPECT_EQ(provider.trials, 7);
        // Later calls probe no more.
        probe.verifyDHPrimeThresholds();
        EXPECT_EQ(provider.trials, 7);
    }
}

TEST(DhPrimeSizeProbe, FailsWhenTheLargestIsTooSmallOrNothingWorks) {
    Accepting small{{1024, 1536}};
    client::DhPrimeSizeProbe tooSmall(small.trial());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(messageOf<common::IllegalStateException>([&] { tooSmall.verifyDHPrimeThresholds(); }),
                  "The maximum supported DH prime is 1536 bits which is smaller than this algorithm requires");
    EXPECT_EQ(small.trials, 7);

    Accepting none{{}};
    client::DhPrimeSizeProbe broken(none.trial());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(messageOf<common::IllegalStateException>([&] { broken.verifyDHPrimeThresholds(); }),
                  "The diffie hellman algorithm does not appear to be configured correctly on this machine");
    EXPECT_EQ(none.trials, 14);
}

TEST(DhPrimeSizeProbe, ThisProcessesProviderServesEveryBuiltInSize) {
    auto& probe = client::DhPrimeSizeProbe::processProbe();
    probe.verifyDHPrimeThresholds();
    EXPECT_EQ(probe.minSupportedPrimeBits(), 1024);
    EXPECT_EQ(probe.maxSupportedPrimeBits(), 8192);
}

}  // namespace
}  // namespace quorlin::test
