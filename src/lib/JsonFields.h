// Reading members of the server's JSON answers with the lenient rules the client relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorlin::lib::json {

// True when the answer is an object that has the member, whatever its value (null included).
bool has(const nlohmann::json& node, const std::string& name);
// Text of a member: a string unchanged, a number or boolean as written in JSON, an object or an
// array as the empty text; nothing when the member is absent or JSON null (a null token, code or
// address is none, never the text "null").
std::optional<std::string> presentText(const nlohmann::json& node, const std::string& name);
// A JSON value read as a whole number: integers as they are, fractions cut, strings that read as
// a number, true as 1 and false as 0. Nothing for null, objects, arrays and unreadable strings.
std::optional<std::int64_t> asWholeNumber(const nlohmann::json& value);
// The whole number of a member, or the default when it is absent or not readable as a number.
std::int64_t wholeNumber(const nlohmann::json& node, const std::string& name, std::int64_t fallback);

}  // namespace quorlin::lib::json
