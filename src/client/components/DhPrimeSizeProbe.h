// Which Diffie-Hellman prime sizes the provider can use, found once per process: the smallest and
// the largest built-in MODP group (1024 to 8192 bits) for which a key pair can be made and a key
// agreement started. The group exchange asks for no larger prime than the largest, and cannot run
// at all when that is below 2048 bits.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "common/util/BigInteger.h"

namespace quorlin::client {

// Whether the provider can make a key pair (with its default private-value length) and start a key
// agreement on a prime with generator 2: what the self-tests of the fixed-group methods check on
// their groups, and what the prime-size probe asks of every built-in group. Each prime is tried
// once per process; a later caller, also one that comes while the trial runs, gets that outcome
// (a failure is raised again as it was).
class DhGroupTrials {
public:
    using Trial = std::function<void(const common::BigInteger& prime)>;

    explicit DhGroupTrials(Trial trial) : trial_(std::move(trial)) {}

    // The trials of the process, on the provider's key-pair generator and key agreement.
    static DhGroupTrials& processTrials();

    // Returns when the prime works; raises the failure of its trial otherwise. Fatal errors (out of
    // memory) pass through and leave the prime untried.
    void check(const common::BigInteger& prime);
    // How many times the trial ran on the prime (0 or 1).
    int trialsOf(const common::BigInteger& prime) const;

private:
    struct Entry {
        common::BigInteger prime;
        std::shared_future<void> outcome;
    };
    const Trial trial_;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

class DhPrimeSizeProbe {
public:
    // Tries one prime with generator 2; raises when the provider cannot use it.
    using Trial = std::function<void(const common::BigInteger& prime)>;

    explicit DhPrimeSizeProbe(Trial trial) : trial_(std::move(trial)) {}

    // The probe of the process: its trials are those of DhGroupTrials::processTrials(), so a group
    // the key-exchange self-tests have tried is not tried again.
    static DhPrimeSizeProbe& processProbe();

    // Probes unless an earlier call recorded a usable size. IllegalStateException "The diffie
    // hellman algorithm does not appear to be configured correctly on this machine" when no prime
    // works (the next call probes again), and "The maximum supported DH prime is N bits which is
    // smaller than this algorithm requires" when the largest is below 2048 bits (on every call).
    void verifyDHPrimeThresholds();

    // -1 until a probe has recorded a size.
    int minSupportedPrimeBits() const { return minBits_.load(); }
    int maxSupportedPrimeBits() const { return maxBits_.load(); }

private:
    const Trial trial_;
    std::atomic<int> minBits_{-1};
    std::atomic<int> maxBits_{-1};
};

}  // namespace quorlin::client
