// Process-wide string settings. Seeded on first use from every environment entry whose name
// contains a "." (for example `env mirvane.log.console=true tarvel ...`).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace quorlin::common {

class SystemProperties {
public:
    static std::optional<std::string> get(const std::string& name);
    static std::string get(const std::string& name, const std::string& fallback);
    static void set(const std::string& name, const std::string& value);
    static void clear(const std::string& name);
    static bool contains(const std::string& name);
    // A copy of every entry, in name order.
    static std::map<std::string, std::string> snapshot();
};

}  // namespace quorlin::common
