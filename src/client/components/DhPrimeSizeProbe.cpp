/*
 * Finds out whether Diffie-Hellman primes work with the provider, one prime at a time or as a
 * range of sizes. DhGroupTrials keeps one shared outcome per prime, so that concurrent and later
 * callers wait for or reuse the first trial. DhPrimeSizeProbe sends the built-in groups through a
 * trial function and records the sizes that passed; the process-wide probe uses the process-wide
 * trials for this.
 */
#include "client/components/DhPrimeSizeProbe.h"

#include "client/components/KeyExchangeSupport.h"
#include "common/logger/Log.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::client {

using common::Log;

namespace {
constexpr int kRequiredBits = 2048;

[[noreturn]] void tooSmall(int bits) {
    throw common::IllegalStateException(common::text::format(
        "The maximum supported DH prime is %d bits which is smaller than this algorithm requires", bits));
}
}  // namespace

DhGroupTrials& DhGroupTrials::processTrials() {
    // Never destroyed: self-tests and group exchanges may still ask at exit.
    static auto* trials = new DhGroupTrials([](const common::BigInteger& prime) {
        // The objects are dropped at once: the prime works if making them raises nothing.
        [[maybe_unused]] vaskkex::KeyAgreement ready(vaskkex::dhKeyPair(prime, common::BigInteger(2)));
    });
    return *trials;
}

void DhGroupTrials::check(const common::BigInteger& prime) {
    std::shared_future<void> outcome;
    std::promise<void> mine;
    bool tryHere = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Tried already, or being tried on another thread: that outcome is ours.
        for (const auto& e : entries_)
            if (e.prime == prime) outcome = e.outcome;
        if (!outcome.valid()) {
            outcome = mine.get_future().share();
            // Registered under the lock before the trial starts, so a second thread asking for the
            // same prime finds this entry and waits below instead of trying it again.
            entries_.push_back({prime, outcome});
            tryHere = true;
        }
    }
    if (tryHere) {
        // Tried outside the lock, so that trials of other primes run at the same time.
        try {
            trial_(prime);
            mine.set_value();
        } catch (const std::bad_alloc&) {
            {
                std::lock_guard<std::mutex> lock(lock_);
                // Removed before the waiters are woken, so that a call coming after this failure
                // starts a new trial. Those already waiting still get the out-of-memory error.
                std::erase_if(entries_, [&](const Entry& e) { return e.prime == prime; });
            }
            mine.set_exception(std::current_exception());
            throw;
        } catch (...) {
            // Not raised here: the entry stays, and the get() below raises the stored failure for
            // this caller as for later ones.
            mine.set_exception(std::current_exception());
        }
    }
    // Blocks until the outcome is set. A trial must therefore not call check() on its own prime,
    // or it would wait for itself.
    outcome.get();
}

int DhGroupTrials::trialsOf(const common::BigInteger& prime) const {
    std::lock_guard<std::mutex> lock(lock_);
    int n = 0;
    for (const auto& e : entries_) n += e.prime == prime ? 1 : 0;
    return n;
}

DhPrimeSizeProbe& DhPrimeSizeProbe::processProbe() {
    // Never destroyed: group exchanges of late connections may still read it at exit.
    static auto* probe =
        new DhPrimeSizeProbe([](const common::BigInteger& prime) { DhGroupTrials::processTrials().check(prime); });
    return *probe;
}

void DhPrimeSizeProbe::verifyDHPrimeThresholds() {
    if (minBits_.load() != -1) {
        if (maxBits_.load() < kRequiredBits) tooSmall(maxBits_.load());
        return;
    }
    for (const auto& prime : common::DiffieHellmanGroups::allDefaultGroups()) {
        const int bits = prime.bitLength();
        try {
            trial_(prime);
        } catch (const std::bad_alloc&) {
            // Running out of memory says nothing about the prime size, so it ends the probe
            // instead of counting the size as unsupported.
            throw;
        } catch (...) {
            Log::warn("DH prime size {} will not be supported because {}", bits,
                      common::errorMessage(std::current_exception()).value_or("null"));
            continue;
        }
        int unset = -1;
        // The minimum is set only while it is -1, so the first success stays, while each success
        // overwrites the maximum. This relies on the groups coming in ascending size: if 1024 and
        // 2048 pass and the larger ones fail, the range is 1024 to 2048.
        minBits_.compare_exchange_strong(unset, bits);
        maxBits_.store(bits);
    }
    const int largest = maxBits_.load();
    if (largest == -1)
        throw common::IllegalStateException(
            std::string("The diffie hellman algorithm does not appear to be configured correctly on this machine"));
    if (largest < kRequiredBits) tooSmall(largest);
    if (Log::isInfoEnabled()) Log::info("The supported DH prime range is {} to {} bits", minBits_.load(), largest);
}

}  // namespace quorlin::client
