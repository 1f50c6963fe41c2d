#include "common/config/SectionExpression.h"

namespace quorlin::common {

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
