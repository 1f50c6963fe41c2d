/*
 * Supplies the version text fixed at build time and converts between strings and UTF-8 byte
 * vectors through the shared lenient codec.
 */
#include "nio/PomVersion.h"

#include "common/BuildConfig.h"
#include "common/util/Utf8.h"

namespace quorlin::nio {

const std::string& PomVersion::getVersion(const std::string& /*artifactId*/) {
    // Only the build decides: no file of the working folder is consulted.
    static const std::string version = [] {
        std::string v = quorlin::build::kVersion;
        return v.empty() ? std::string("DEV_VERSION") : v;
    }();
    // The string is static, so callers may keep the reference without copying it.
    return version;
}

// Absent text stays absent, while empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> EncodingUtils::getUTF8Bytes(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string s = common::utf8::encodeLenient(*text);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::string EncodingUtils::getUTF8String(std::span<const std::uint8_t> bytes) {
    return common::utf8::decodeLenient(bytes);
}

}  // namespace quorlin::nio
