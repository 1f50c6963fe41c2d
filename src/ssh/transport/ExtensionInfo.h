// SSH_MSG_EXT_INFO (RFC 8308) as the client reads it from a server.
#pragma once

#include <cstdint>
#include <span>

namespace quorlin::ssh {

class SshContext;

// Reads the payload (message number first). "server-sig-algs" replaces the signature algorithms
// the context believes the server accepts; the other known extensions are only logged. A payload
// cut short raises the reader's error, after the extensions before the cut have been applied.
void processExtensionInfo(SshContext& context, std::span<const std::uint8_t> payload);

}  // namespace quorlin::ssh
