// Hooks run once when the process ends: every long-lived thread belongs to an owner that
// registers a hook here which stops and joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quorlin::common {

class ShutdownHooks {
public:
    // Registers a hook; the returned id can remove it again. Hooks run in reverse order of
    // registration. A hook registered while the hooks are running runs at once.
    static std::uint64_t add(std::string name, std::function<void()> hook);
    static void remove(std::uint64_t id);
    // Runs every registered hook once (later calls do nothing). Errors are reported and swallowed.
    static void runAll() noexcept;
    static bool hasRun() noexcept;
};

}  // namespace quorlin::common
