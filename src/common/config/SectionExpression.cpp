#include "common/config/SectionExpression.h"

#include <algorithm>
#include <vector>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {
namespace {

// Far above every limit, far below overflow of a product with a repetition count.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::uint64_t saturate(std::uint64_t v) { return std::min(v, kSaturated); }

using text::isAsciiDigit;
using text::isHexDigit;

// The size of the automaton a piece of the expression makes, as std::regex's compiler builds it:
// an atom is a state or two, an alternative and a repetition add a state, "x+" is x twice, and
// "x{n,m}" is x copied max(n, m) times with a state per copy.
class SizeEstimate {
public:
    SizeEstimate() : groups_(1) {}

    // An atom; `repeatable` is false for assertions, which take no quantifier.
    void atom(std::uint64_t states, bool repeatable = true) {
        Group& g = groups_.back();
        g.sequence = saturate(g.sequence + states);
        g.last = repeatable ? states : 0;
    }
    // The last atom (or group, or repetition) taken `copies` times, with `extra` states of its own.
    void repeat(std::uint64_t copies, std::uint64_t extra) {
        Group& g = groups_.back();
        if (g.last == 0) return;  // nothing to repeat: the compiler refuses it
        const std::uint64_t repeated = saturate(g.last * copies + extra);
        g.sequence = saturate(g.sequence - g.last + repeated);
        g.last = repeated;
    }
    void alternative() {
        Group& g = groups_.back();
        g.alternatives = saturate(g.alternatives + g.sequence + 1);
        g.sequence = 0;
        g.last = 0;
    }
    void open() { groups_.emplace_back(); }
    void close() {
        if (groups_.size() == 1) return atom(1);  // unbalanced: the compiler refuses it
        const std::uint64_t inner = total(groups_.back());
        groups_.pop_back();
        atom(saturate(inner + 2));
    }
    std::uint64_t states() const {
        std::uint64_t sum = 0;
        for (const Group& g : groups_) sum = saturate(sum + total(g));  // unclosed groups count too
        return sum;
    }

private:
    struct Group {
        std::uint64_t alternatives = 0, sequence = 0, last = 0;
    };
    static std::uint64_t total(const Group& g) { return saturate(g.alternatives + g.sequence); }
    std::vector<Group> groups_;
};

[[noreturn]] void refuse(const std::string& why) { throw IllegalArgumentException(why); }

std::string shown(std::string_view text) {
    return text.size() > 24 ? std::string(text.substr(0, 24)) + "..." : std::string(text);
}

// A repetition count: at most MAX_REPETITION, read without overflowing whatever its length.
std::uint64_t count(std::string_view digits) {
    if (digits.size() > 4 || std::stoull(std::string(digits)) > SectionExpression::MAX_REPETITION)
        refuse("the repetition count " + shown(digits) + " is above " + std::to_string(SectionExpression::MAX_REPETITION));
    return std::stoull(std::string(digits));
}

std::string_view digitRun(std::string_view s, std::size_t& at) {
    const std::size_t start = at;
    while (at < s.size() && isAsciiDigit(s[at])) ++at;
    return s.substr(start, at - start);
}

}  // namespace

std::uint64_t SectionExpression::checkLimits(std::string_view s) {
    if (s.size() > MAX_EXPRESSION_LENGTH)
        refuse("the expression is longer than " + std::to_string(MAX_EXPRESSION_LENGTH) + " characters");
    SizeEstimate size;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i++];
        switch (c) {
            case '\\': {
                if (i == s.size()) break;  // the compiler refuses a trailing backslash
                const char e = s[i];
                if (e >= '1' && e <= '9') {
                    const std::string_view number = digitRun(s, i);
                    if (number.size() > 3) refuse("the back-reference \\" + shown(number) + " is out of range");
                    size.atom(1);
                } else if (e == 'b' || e == 'B') {
                    ++i;
                    size.atom(1, false);
                } else {
                    ++i;
                    if (e == 'x' || e == 'u')
                        for (int n = e == 'x' ? 2 : 4; n > 0 && i < s.size() && isHexDigit(s[i]); --n) ++i;
                    else if (e == 'c' && i < s.size())
                        ++i;
                    size.atom(1);
                }
                break;
            }
            case '[': {
                // A bracket expression is one state whatever it holds; its first unescaped "]" ends
                // it here, which is never later than the compiler's end of it.
                while (i < s.size() && s[i] != ']') i += s[i] == '\\' ? 2 : 1;
                ++i;
                size.atom(1);
                break;
            }
            case '(':
                if (i + 1 < s.size() && s[i] == '?' && (s[i + 1] == ':' || s[i + 1] == '=' || s[i + 1] == '!')) i += 2;
                size.open();
                break;
            case ')':
                size.close();
                break;
            case '|':
                size.alternative();
                break;
            case '*':
            case '?':
                size.repeat(1, 2);
                if (i < s.size() && s[i] == '?') ++i;  // not greedy
                break;
            case '+':
                size.repeat(2, 2);
                if (i < s.size() && s[i] == '?') ++i;
                break;
            case '{': {
                const std::string_view lower = digitRun(s, i);
                if (lower.empty()) break;  // no count: the compiler refuses the brace
                const std::uint64_t low = count(lower);
                std::uint64_t high = low;
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    const std::string_view upper = digitRun(s, i);
                    high = upper.empty() ? low + 1 : count(upper);
                }
                if (i < s.size() && s[i] == '}') ++i;  // anything else the compiler refuses
                const std::uint64_t copies = std::max(low, high) + 1;
                size.repeat(copies, 2 * copies);
                if (i < s.size() && s[i] == '?') ++i;
                break;
            }
            case '^':
            case '$':
                size.atom(1, false);
                break;
            default:
                size.atom(1);
        }
    }
    const std::uint64_t states = size.states();
    if (states > MAX_STATES)
        refuse("the expression is too large: it would make about " + std::to_string(states) + " states, at most " +
               std::to_string(MAX_STATES) + " are allowed");
    return states;
}

std::pair<std::string, std::regex::flag_type> SectionExpression::withInlineFlags(const std::string& expression) {
    auto flags = std::regex::ECMAScript;
    if (expression.size() > 3 && expression.compare(0, 2, "(?") == 0) {
        std::size_t close = expression.find(')', 2);
        if (close != std::string::npos && close > 2 && expression.find_first_not_of("iu", 2) == close) {
            if (expression.find('i', 2) < close) flags |= std::regex::icase;
            return {expression.substr(close + 1), flags};
        }
    }
    return {expression, flags};
}

SectionExpression::SectionExpression(const std::string& expression) {
    auto [body, flags] = withInlineFlags(expression);
    checkLimits(body);
    try {
        pattern_.assign(body, flags | std::regex_constants::__polynomial);
    } catch (const std::regex_error& e) {
        if (e.code() != std::regex_constants::error_complexity) throw;
        pattern_.assign(body, flags);  // back-references
        backtracking_ = true;
    }
}

bool SectionExpression::matches(const std::string& text) const {
    if (backtracking_ && text.size() > kBacktrackingTextLimit) return false;
    return std::regex_match(text, pattern_);
}

}  // namespace quorlin::common
