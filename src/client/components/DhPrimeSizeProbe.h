// Which Diffie-Hellman prime sizes the provider can use, found once per process: the smallest and
// the largest built-in MODP group (1024 to 8192 bits) for which a key pair can be made and a key
// agreement started. The group exchange asks for no larger prime than the largest, and cannot run
// at all when that is below 2048 bits.
#pragma once

#include <atomic>
#include <functional>

#include "common/util/BigInteger.h"

namespace quorlin::client {

class DhPrimeSizeProbe {
public:
    // Tries one prime with generator 2; raises when the provider cannot use it.
    using Trial = std::function<void(const common::BigInteger& prime)>;

    explicit DhPrimeSizeProbe(Trial trial) : trial_(std::move(trial)) {}

    // The probe of the process, whose trial makes a provider key pair and key agreement.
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
