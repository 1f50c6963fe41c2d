/*
 * Turns loosely typed JSON members into optional text or 64-bit integers without throwing for a
 * wrong type. Presence is tested first, then the value is converted by its JSON type, and callers
 * choose what an absent result means.
 */
#include "lib/JsonFields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/util/Text.h"

namespace quorlin::lib::json {

bool has(const nlohmann::json& node, const std::string& name) {
    // The object test comes first, so an array or a scalar answer simply has no members.
    return node.is_object() && node.contains(name);
}

namespace {
std::string scalarText(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean() || v.is_number()) return v.dump();
    return "";
}

std::optional<std::int64_t> fromDouble(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    // The bound is 2^63, which a double holds exactly although INT64_MAX is not representable.
    // Casting a value beyond the range would be undefined, so it is clamped; infinities and NaN
    // give nothing.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
}
}  // namespace

std::optional<std::string> presentText(const nlohmann::json& node, const std::string& name) {
    if (!has(node, name) || node.at(name).is_null()) return std::nullopt;
    return scalarText(node.at(name));
}

std::optional<std::int64_t> asWholeNumber(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        // Unsigned values also count as integers, so they are singled out here and capped at
        // INT64_MAX.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
        }
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) return fromDouble(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        std::string s = common::text::trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        // "42" ends here, while "1e3" goes on to strtod and gives 1000.
        if (auto n = common::text::tryParseLong(s)) return n;
        // Digits alone that do not fit are no number, rather than a rounded floating-point one.
        if (s.find_first_not_of("+-0123456789") == std::string::npos) return std::nullopt;
        const char* begin = s.c_str();
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(begin, &end);
        // Text left over after the number, as in "12x", makes the whole string unreadable.
        if (end == begin || *end != '\0') return std::nullopt;
        return fromDouble(d);
    }
    return std::nullopt;
}

std::int64_t wholeNumber(const nlohmann::json& node, const std::string& name, std::int64_t fallback) {
    if (!has(node, name)) return fallback;
    return asWholeNumber(node.at(name)).value_or(fallback);
}

}  // namespace quorlin::lib::json
