// Turns a user's server address into the canonical form "scheme://host[:port]" under which
// servers are stored and compared.
#pragma once

#include <optional>
#include <string>

#include "common/util/Exceptions.h"

namespace quorlin::lib {

using common::describeCause;

// A text that is not a URI by RFC 2396 (with the RFC 2732 IPv6 literals).
QUORLIN_DECLARE_ERROR(UriSyntaxException, common::Exception)

// The components of an absolute hierarchical URI, as an RFC 2396 parser sees them.
struct ParsedUri {
    std::string scheme;
    std::optional<std::string> authority;
    std::optional<std::string> userInfo;  // decoded
    std::optional<std::string> host;      // as written (IPv6 literals with their brackets)
    int port = -1;
    std::optional<std::string> path;      // decoded
    std::optional<std::string> query;     // decoded
    std::optional<std::string> fragment;  // decoded

    // Parses a URI reference; raises UriSyntaxException when the text is not one.
    static ParsedUri parse(const std::string& text);
};

class ServerUrlNormalizer {
public:
    // Raises IllegalArgumentException with a fixed message for every rejected address.
    static std::string normalize(const std::optional<std::string>& text);
};

}  // namespace quorlin::lib
