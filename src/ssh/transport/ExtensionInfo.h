// SSH_MSG_EXT_INFO (RFC 8308) as the client reads it from a server.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::ssh {

class SshContext;

// The extensions of one message: name and value, in the order sent.
using Extensions = std::vector<std::pair<std::string, std::string>>;

// Reads the payload (message number first); a payload cut short raises the reader's error.
Extensions readExtensionInfo(std::span<const std::uint8_t> payload);
// "server-sig-algs" replaces the signature algorithms the context believes the server accepts;
// the other known extensions are only logged.
void applyExtensionInfo(SshContext& context, const Extensions& extensions);
// Reads the whole payload, then applies it: nothing of a payload cut short is applied.
void processExtensionInfo(SshContext& context, std::span<const std::uint8_t> payload);

}  // namespace quorlin::ssh
