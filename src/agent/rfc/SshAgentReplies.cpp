/*
 * Reads the agent's list of identities from a reply and gives access to the key inside an entry.
 * Decoding a list only splits it into blobs and comments; a blob is interpreted later, when
 * getAlgorithm or toPublicKey is called on that entry.
 */
#include "agent/rfc/SshAgentReplies.h"

#include "agent/exceptions/InvalidMessageException.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/util/Exceptions.h"

namespace quorlin::agent {

std::string AgentIdentity::getAlgorithm() const {
    // Reads just the leading string of the blob, so it works for key types that toPublicKey cannot
    // decode.
    common::ByteArrayReader reader(blob);
    return reader.readString();
}

std::shared_ptr<common::SshPublicKey> AgentIdentity::toPublicKey() const {
    return common::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
}

void SshAgentKeyList::constructMessage(common::ByteArrayReader& reader) {
    asInvalidMessage([&] { readKeys(reader); });
}

void SshAgentKeyList::readKeys(common::ByteArrayReader& reader) {
    // With 20 bytes left after the count, 20 / 8 gives 2, so a count of 3 is refused.
    const std::int64_t count = reader.readInt();
    // Every key takes at least its two length fields, so a count beyond that is a lie that
    // must not size anything.
    if (count > static_cast<std::int64_t>(reader.available() / 8)) {
        throw common::IOException("The key list announces " + std::to_string(count) + " keys in " +
                                  std::to_string(reader.available()) + " bytes");
    }
    keys_.clear();
    keys_.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        AgentIdentity identity;
        identity.blob = reader.readBinaryString();
        identity.comment = reader.readString();
        keys_.push_back(std::move(identity));
    }
}

}  // namespace quorlin::agent
