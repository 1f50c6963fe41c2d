// Many host-key probes at once from one process against one sshd that lets them all in: every
// probe reports the server's key. bench/probe_scale_bench runs the same with 200 probes.
#include <gtest/gtest.h>

#include <iostream>

#include "common/ssh/SshKeyFingerprint.h"
#include "common/publickey/SshKeyUtils.h"
#include "support/ConcurrentProbes.h"
#include "support/Peers.h"

namespace quorlin::test {
namespace {

TEST(ProbeScale, FiftyProbesAtOnceAllReportTheHostKey) {
    constexpr int kProbes = 50;
    SshdPeer sshd(SshdOptions{{kManyStartups}, {}});
    const auto expected = common::SshKeyFingerprint::getFingerprint(*common::SshKeyUtils::getPublicKey(sshd.hostPublicKey("ed25519")));
    const auto r = runConcurrentProbes(sshd.port(), kProbes);
    std::cout << kProbes << " probes: " << r.succeeded << " succeeded in " << r.wall.count() << " s, at most "
              << r.peakThreads << " threads, peak RSS " << r.peakRssKiB / 1024 << " MiB" << std::endl;
    EXPECT_EQ(r.succeeded, kProbes) << ::testing::PrintToString(r.failures);
    EXPECT_EQ(r.fingerprints, (std::map<std::string, int>{{expected, r.succeeded}}));
}

}  // namespace
}  // namespace quorlin::test
