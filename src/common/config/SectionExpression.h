// The regular expression of a settings section, matched against the whole of a match value (a
// host name and the like). A leading inline flag group such as "(?i)" turns on case-insensitive
// matching ("u" only widens that to Unicode); otherwise the expression is used as written.
//
// Match values come from callers and can be long. The default engine of std::regex recurses for
// every character of the text, so a long value overflows the stack, and it can take exponential
// time; the engine that libstdc++ selects with __polynomial walks the text once with a set of
// states, in stack bounded by the expression. That engine cannot do back-references: an
// expression with them keeps the recursive engine, which is then tried only on texts of up to
// kBacktrackingTextLimit characters (longer ones do not match it).
#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <utility>

namespace quorlin::common {

class SectionExpression {
public:
    static constexpr std::size_t kBacktrackingTextLimit = 1024;

    // std::regex_error when the expression does not compile.
    explicit SectionExpression(const std::string& expression);

    bool matches(const std::string& text) const;
    // Whether the expression needs the recursive engine (it has back-references).
    bool isBacktracking() const { return backtracking_; }

    // The expression without its inline flag group, and the options that group stands for.
    static std::pair<std::string, std::regex::flag_type> withInlineFlags(const std::string& expression);

private:
    std::regex pattern_;
    bool backtracking_ = false;
};

}  // namespace quorlin::common
