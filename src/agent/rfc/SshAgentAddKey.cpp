/*
 * Decodes an add-key request field by field in wire order and fills the members inherited from
 * AddKeyMessage, with the key file's bytes held only in a buffer that is wiped afterwards.
 */
#include "agent/rfc/SshAgentAddKey.h"

#include <openssl/crypto.h>

#include <iostream>

#include "agent/exceptions/InvalidMessageException.h"
#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/util/Exceptions.h"

namespace quorlin::agent {

void SshAgentAddKey::constructMessage(common::ByteArrayReader& reader) {
    asInvalidMessage([&] {
        reader.read();
        std::vector<std::uint8_t> file = reader.readBinaryString();
        // The key file's text is a private key in the clear.
        struct Wipe {
            std::vector<std::uint8_t>& bytes;
            ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
        } wipe{file};
        common::SshKeyPair pair;
        try {
            pair = common::SshPrivateKeyFileFactory::parse(file)->toKeyPair(std::nullopt);
        } catch (const common::InvalidPassphraseException&) {
            common::printErrorChain(std::current_exception());
            // Leaves only the lambda: the remaining fields stay unread and no member is assigned.
            return;
        }
        reader.readBinaryString();
        privateKey_ = pair.getPrivateKey();
        publicKey_ = pair.getPublicKey();
        comment_ = reader.readString();
        constraints_ = KeyConstraints(reader);
    });
}

}  // namespace quorlin::agent
