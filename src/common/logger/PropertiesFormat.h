// The common properties-file format: logical lines with backslash continuations, "#" and "!"
// comments, "=", ":" or white space between key and value, backslash escapes (including "\uXXXX"),
// bytes read as ISO 8859-1. Keys and values come out as UTF-8; a key given twice keeps its last value.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorlin::common::properties {

// Adds the entries of the text to the table. A malformed "\u" escape raises
// IllegalArgumentException; the entries before it stay in the table.
void load(std::string_view bytes, std::map<std::string, std::string>& into);

}  // namespace quorlin::common::properties
