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
//
// The expression comes from a file, and std::regex's compiler trusts it: it reads a repetition
// count into an int without a range check (so "a{4444444444444444444444}" overflows), copies the
// repeated part once per count, recurses once per character of a sequence and once per state while
// matching. So before anything is compiled, the expression's length, every repetition count and
// back-reference number, and the size of the automaton it would make (repetitions multiply) are
// checked against the limits below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin::common {

class SectionExpression {
public:
    static constexpr std::size_t kBacktrackingTextLimit = 1024;
    static constexpr std::size_t MAX_EXPRESSION_LENGTH = 1024;
    static constexpr std::uint64_t MAX_REPETITION = 1000;
    // Automaton states, as estimated from the expression (a little more than the compiler makes).
    static constexpr std::uint64_t MAX_STATES = 10000;

    // IllegalArgumentException when the expression is beyond the limits; std::regex_error when it
    // does not compile.
    explicit SectionExpression(const std::string& expression);

    bool matches(const std::string& text) const;
    // Whether the expression needs the recursive engine (it has back-references).
    bool isBacktracking() const { return backtracking_; }

    // The expression without its inline flag group, and the options that group stands for.
    static std::pair<std::string, std::regex::flag_type> withInlineFlags(const std::string& expression);
    // The checks made before compiling (IllegalArgumentException with the reason); the estimated
    // number of states otherwise.
    static std::uint64_t checkLimits(std::string_view body);

private:
    std::regex pattern_;
    bool backtracking_ = false;
};

}  // namespace quorlin::common
