// The library's own armoured private key file: an "ssh-dss" or "ssh-rsa" key in the
// "QUORLIN ENCRYPTED PRIVATE KEY" armour, plain or encrypted with triple-DES CBC under an
// MD5-chained passphrase key; a check value at the start of the decrypted data tells a wrong
// passphrase. Reading only.
#pragma once

#include "common/publickey/Base64EncodedFileFormat.h"
#include "common/util/SecretBytes.h"
#include "common/publickey/SshKeyFiles.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/SshCipher.h"

namespace quorlin::common {

class QuorlinPrivateKeyFile : public Base64EncodedFileFormat, public SshPrivateKeyFile {
public:
    static constexpr const char* BEGIN = "---- BEGIN QUORLIN ENCRYPTED PRIVATE KEY ----";
    static constexpr const char* END = "---- END QUORLIN ENCRYPTED PRIVATE KEY ----";
    // The first uint32 of every decrypted body ("QRLN").
    static constexpr std::uint32_t CHECK_VALUE = 0x51524c4e;

    // Parses the armour (its errors end the construction) and keeps the decoded blob.
    explicit QuorlinPrivateKeyFile(std::span<const std::uint8_t> formattedKey);

    // The kept blob armoured again, with the headers read from the file.
    std::vector<std::uint8_t> getFormattedKey() const override { return formatKey(keyBlob_); }
    // An absent passphrase counts as the empty one.
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) override;
    // The same with "3des-cbc" taken from the given registry instead of the component manager's
    // client-to-server registry (where CBC ciphers are off by default).
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase, const ComponentFactory<SshCipher>& ciphers);

    // The key blob, decrypted when the layout is encrypted; InvalidPassphraseException when the
    // check value differs.
    SecretBytes decryptKey(const std::optional<std::string>& passphrase, const ComponentFactory<SshCipher>& ciphers) const;
    // MD5(P) followed by MD5(P || MD5(P)): 32 bytes.
    static SecretBytes makePassphraseKey(const std::optional<std::string>& passphrase);

private:
    std::vector<std::uint8_t> keyBlob_;
};

}  // namespace quorlin::common
