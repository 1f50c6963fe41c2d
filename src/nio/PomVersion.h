// The library's version text, fixed when the project is configured.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlin::nio {

class PomVersion {
public:
    // The version recorded by the build, or "DEV_VERSION" when the build recorded none. Computed
    // once; later calls return the first result whatever artifact they name.
    static const std::string& getVersion(const std::string& artifactId);
};

class EncodingUtils {
public:
    static std::optional<std::vector<std::uint8_t>> getUTF8Bytes(const std::optional<std::string>& text);
    // Malformed sequences become U+FFFD.
    static std::string getUTF8String(std::span<const std::uint8_t> bytes);
};

}  // namespace quorlin::nio
