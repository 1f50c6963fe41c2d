// The prime-size probe over providers that accept some sizes only, and over this process's own.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "client/components/DhPrimeSizeProbe.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/LogCapture.h"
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

TEST(DhGroupTrials, EachPrimeIsTriedOnceAndTheProbeTakesTheOutcomes) {
    std::atomic<int> trials{0};
    client::DhGroupTrials groups([&](const common::BigInteger& p) {
        ++trials;
        if (p.bitLength() == 1536) throw common::InvalidAlgorithmParameterException(std::string("refused"));
        // Long enough for a second caller to come while the first one's trial runs.
        if (p.bitLength() == 8192) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    const auto& all = common::DiffieHellmanGroups::allDefaultGroups();
    // The fixed groups first, as the self-tests ask for them, the largest from two threads at once.
    std::thread other([&] { groups.check(all.back()); });
    for (const auto& p : all)
        if (p.bitLength() != 1536) groups.check(p);
    other.join();
    EXPECT_EQ(trials.load(), 6);
    client::DhPrimeSizeProbe probe([&](const common::BigInteger& p) { groups.check(p); });
    common::test::LogCapture log(common::Log::Level::WARN);
    probe.verifyDHPrimeThresholds();
    EXPECT_EQ(probe.minSupportedPrimeBits(), 1024);
    EXPECT_EQ(probe.maxSupportedPrimeBits(), 8192);
    // Only the group no self-test had asked for was tried, and its failure logged as before.
    EXPECT_EQ(trials.load(), 7);
    EXPECT_EQ(log.lines, std::vector<std::string>{"WARN DH prime size 1536 will not be supported because refused"});
    // A failure stays a failure, with its message, and is not tried again.
    EXPECT_EQ(messageOf<common::InvalidAlgorithmParameterException>([&] { groups.check(all[1]); }), "refused");
    EXPECT_EQ(trials.load(), 7);
    for (const auto& p : all) EXPECT_EQ(groups.trialsOf(p), 1);
}

TEST(DhPrimeSizeProbe, ThisProcessesProviderServesEveryBuiltInSize) {
    auto& probe = client::DhPrimeSizeProbe::processProbe();
    probe.verifyDHPrimeThresholds();
    EXPECT_EQ(probe.minSupportedPrimeBits(), 1024);
    EXPECT_EQ(probe.maxSupportedPrimeBits(), 8192);
}

}  // namespace
}  // namespace quorlin::test
