/*
 * Derives key bytes by hashing the exchange's secrets, then hashing again over the output so far
 * until enough exist.
 */
#include "common/ssh/components/Digest.h"
#include "ssh/transport/SessionKeys.h"

namespace quorlin::ssh {

namespace {
void feedSecretAndHash(common::Digest& digest, std::span<const std::uint8_t> secret,
                       std::span<const std::uint8_t> exchangeHash) {
    digest.putInt(static_cast<std::int32_t>(secret.size()));
    digest.putBytes(secret);
    digest.putBytes(exchangeHash);
}
}  // namespace

common::SecretBytes deriveSessionKey(common::Digest& digest, std::span<const std::uint8_t> secret,
                                     std::span<const std::uint8_t> exchangeHash, char letter,
                                     std::span<const std::uint8_t> sessionId, std::size_t length) {
    // Drops input left over from earlier use of the digest.
    digest.reset();
    feedSecretAndHash(digest, secret, exchangeHash);
    digest.putByte(static_cast<std::uint8_t>(letter));
    digest.putBytes(sessionId);
    common::SecretBytes out(digest.doFinal());
    // With a 32-byte hash, a length of 48 takes one extra round and returns 64 bytes. Rounds rely
    // on doFinal() leaving the digest empty.
    while (out.size() < length) {
        feedSecretAndHash(digest, secret, exchangeHash);
        digest.putBytes(out.span());
        common::SecretBytes block(digest.doFinal());
        out.append(block.span());
    }
    return out;
}

}  // namespace quorlin::ssh
