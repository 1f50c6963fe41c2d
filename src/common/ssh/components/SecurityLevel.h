// Strength classes of the algorithms. A registry limited to a level keeps only the algorithms at
// or above it; levels compare by position only.
#pragma once

#include <array>

namespace quorlin::common {

enum class SecurityLevel { NONE = 0, WEAK = 1, STRONG = 2, PARANOID = 3 };

struct SecurityLevels {
    // The four levels, weakest first.
    static constexpr std::array<SecurityLevel, 4> values() {
        return {SecurityLevel::NONE, SecurityLevel::WEAK, SecurityLevel::STRONG, SecurityLevel::PARANOID};
    }
    static constexpr int ordinal(SecurityLevel l) { return static_cast<int>(l); }
    // True when `level` is at or above `floor`.
    static constexpr bool atLeast(SecurityLevel level, SecurityLevel floor) {
        return ordinal(level) >= ordinal(floor);
    }
    static constexpr const char* name(SecurityLevel l) {
        switch (l) {
            case SecurityLevel::NONE: return "NONE";
            case SecurityLevel::WEAK: return "WEAK";
            case SecurityLevel::STRONG: return "STRONG";
            case SecurityLevel::PARANOID: return "PARANOID";
        }
        return "NONE";
    }
};

inline const char* name(SecurityLevel l) { return SecurityLevels::name(l); }

}  // namespace quorlin::common
