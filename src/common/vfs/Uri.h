// A URI split into its generic parts (scheme, authority, path, query, fragment), with the
// authority and path percent-decoded. Parts that the text does not have are absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::common {

class Uri {
public:
    // Raises IllegalArgumentException for text that is not a URI (bad escapes, blanks, control
    // characters, a malformed scheme).
    static Uri parse(std::string_view text);

    const std::optional<std::string>& getScheme() const { return scheme_; }
    // Decoded authority; absent when there is no "//" part or it is empty.
    const std::optional<std::string>& getAuthority() const { return authority_; }
    // Decoded path; absent for an opaque URI ("scheme:rest" without a leading "/").
    const std::optional<std::string>& getPath() const { return path_; }
    const std::optional<std::string>& getQuery() const { return query_; }
    const std::optional<std::string>& getFragment() const { return fragment_; }
    const std::string& toString() const { return text_; }

private:
    std::string text_;
    std::optional<std::string> scheme_, authority_, path_, query_, fragment_;
};

}  // namespace quorlin::common
