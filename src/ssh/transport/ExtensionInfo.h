// SSH_MSG_EXT_INFO (RFC 8308) as the client reads it from a server.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::common {
class SignaturePolicy;
}

namespace quorlin::ssh {

// The extensions of one message: name and value, in the order sent.
using Extensions = std::vector<std::pair<std::string, std::string>>;

// Reads the payload (message number first); a payload cut short raises the reader's error.
Extensions readExtensionInfo(std::span<const std::uint8_t> payload);
// "server-sig-algs" replaces `policy`, the signature algorithms one connection believes its server
// accepts, by a new policy with the server's names and the strict flag of the one it replaces
// (none counts as an empty policy); the other known extensions are only logged.
void applyExtensionInfo(std::shared_ptr<common::SignaturePolicy>& policy, const Extensions& extensions);
// Reads the whole payload, then applies it: nothing of a payload cut short is applied.
void processExtensionInfo(std::shared_ptr<common::SignaturePolicy>& policy, std::span<const std::uint8_t> payload);

}  // namespace quorlin::ssh
