// The SSH2 encrypted private key file: an RSA or DSA key in the "SSH2 ENCRYPTED PRIVATE KEY"
// armour, plain or encrypted with triple-DES CBC under an MD5-chained passphrase key. Reading only.
#pragma once

#include "common/publickey/Base64EncodedFileFormat.h"
#include "common/util/SecretBytes.h"
#include "common/publickey/SshKeyFiles.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/SshCipher.h"

namespace quorlin::common {

class SSHCOMPrivateKeyFile : public Base64EncodedFileFormat, public SshPrivateKeyFile {
public:
    static constexpr const char* BEGIN = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
    static constexpr const char* END = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";
    static constexpr std::uint32_t MAGIC = 0x3f6ff9eb;

    // IOException unless both markers are present; nothing else is parsed yet.
    explicit SSHCOMPrivateKeyFile(std::span<const std::uint8_t> formattedKey);

    std::vector<std::uint8_t> getFormattedKey() const override { return formattedKey_; }
    // Parses (and decrypts) the kept text on every call. An absent passphrase counts as the empty
    // one. Key data that does not decode gives InvalidPassphraseException for an encrypted file
    // and an IOException for a plain one.
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) override;
    // The same with "3des-cbc" taken from the given registry instead of the component manager's
    // client-to-server registry (where CBC ciphers are off by default).
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase, const ComponentFactory<SshCipher>& ciphers);

    // MD5(P) followed by MD5(P || MD5(P)): 32 bytes.
    static SecretBytes makePassphraseKey(const std::optional<std::string>& passphrase);

private:
    std::vector<std::uint8_t> formattedKey_;
};

}  // namespace quorlin::common
