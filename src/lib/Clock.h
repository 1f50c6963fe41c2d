// Wall-clock time and sleeping for the server client. Tests can replace both with a virtual
// clock so that token expiry and the registration poll's timing can be checked without waiting.
#pragma once

#include <cstdint>
#include <functional>

namespace quorlin::lib {

class Clock {
public:
    static std::int64_t nowMillis();
    static std::int64_t nowSeconds() { return nowMillis() / 1000; }
    static void sleepMillis(std::int64_t millis);

    // Installs a replacement (both functions must be given); reset() restores the real clock.
    static void setForTesting(std::function<std::int64_t()> nowMillis, std::function<void(std::int64_t)> sleep);
    static void reset();
};

// Sums and differences of second counts that stop at the ends of the range instead of
// overflowing: expiry times and lifetimes come from the server and from stored files.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t saturatingSub(std::int64_t a, std::int64_t b);

}  // namespace quorlin::lib
