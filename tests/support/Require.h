// Tests that need an outside program, module or library: skipped where it is missing on a
// developer's machine, but failed in CI (the variable CI is set there), where a missing program
// means a missing install step in scripts/setup.sh that a silent skip would hide.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quorlin::test {

// True when running in continuous integration (CI set to anything but "", "0" or "false").
inline bool inContinuousIntegration() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace quorlin::test

// In a test body: unless `condition` holds, skips the test (outside CI) or fails it (in CI).
#define QUORLIN_REQUIRE(condition, what)                                                      \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            if (::quorlin::test::inContinuousIntegration()) {                                 \
                FAIL() << (what) << " is missing; CI needs it (install it in scripts/setup.sh)"; \
            } else {                                                                          \
                GTEST_SKIP() << (what) << " is not available";                                \
            }                                                                                 \
        }                                                                                     \
    } while (0)
