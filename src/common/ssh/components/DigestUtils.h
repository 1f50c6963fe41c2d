// One-shot digests with a digest from the component manager's registry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorlin::common {

class DigestUtils {
public:
    // IllegalArgumentException "%s is not a supported digest" for a name the registry lacks.
    static std::vector<std::uint8_t> digest(const std::string& name, std::span<const std::uint8_t> data);
    static std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> data) { return digest("SHA-1", data); }
};

}  // namespace quorlin::common
