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

DhPrimeSizeProbe& DhPrimeSizeProbe::processProbe() {
    // Never destroyed: group exchanges of late connections may still read it at exit.
    static auto* probe = new DhPrimeSizeProbe([](const common::BigInteger& prime) {
        [[maybe_unused]] vaskkex::KeyAgreement ready(vaskkex::dhKeyPair(prime, common::BigInteger(2)));
    });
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
            throw;
        } catch (...) {
            Log::warn("DH prime size {} will not be supported because {}", bits,
                      common::errorMessage(std::current_exception()).value_or("null"));
            continue;
        }
        int unset = -1;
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
