// The OpenSSH private key file: the "openssh-key-v1" structure in a PEM block of type
// "OPENSSH PRIVATE KEY" (read and written), and the traditional PEM private keys "RSA PRIVATE
// KEY", "DSA PRIVATE KEY" and "EC PRIVATE KEY" (read).
#pragma once

#include "common/publickey/SshKeyFiles.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/SimpleASNReader.h"

namespace quorlin::common {

class OpenSSHPrivateKeyFile : public SshPrivateKeyFile {
public:
    // The system property that caps the bcrypt rounds a file may ask for (default 10000); a file
    // asking for more is refused as an invalid passphrase.
    static constexpr const char* MAX_BCRYPT_ROUNDS_PROPERTY = "mirvane.openssh.maxBcryptRounds";
    static constexpr std::uint32_t DEFAULT_MAX_BCRYPT_ROUNDS = 10000;
    // What a passphrase-protected file is written with, as OpenSSH does.
    static constexpr const char* WRITE_CIPHER = "aes256-ctr";
    static constexpr std::uint32_t WRITE_ROUNDS = 16;

    // IOException "Formatted key data is not a valid OpenSSH key format" without a PEM block.
    explicit OpenSSHPrivateKeyFile(std::vector<std::uint8_t> formatted);
    // Writes the pair; with a non-empty passphrase the key is encrypted (bcrypt, aes256-ctr).
    OpenSSHPrivateKeyFile(const SshKeyPair& pair, const std::string& passphrase, const std::string& comment);

    // The text may hold an unencrypted key: it is wiped when the file object goes.
    ~OpenSSHPrivateKeyFile() override;

    static bool isFormatted(const std::vector<std::uint8_t>& formatted);

    std::vector<std::uint8_t> getFormattedKey() const override { return formatted_; }
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) override;
    const std::string& getComment() const { return comment_; }

    std::vector<std::uint8_t> encryptKey(const SshKeyPair& pair, const std::string& passphrase);
    void writeOpenSSHKeyPair(ByteArrayWriter& writer, const SshKeyPair& pair, const std::string& passphrase);
    SshKeyPair getOpenSSHKeyPair(std::span<const std::uint8_t> payload, const std::optional<std::string>& passphrase);
    static void pad(ByteArrayWriter& writer, int blockSize);

    // Traditional PEM bodies.
    static SshKeyPair getRSAKeyPair(SimpleASNReader& reader);
    static SshKeyPair getDSAKeyPair(SimpleASNReader& reader);
    static SshKeyPair getECKeyPair(SimpleASNReader& reader);
    static std::string curveFromOOID(const std::vector<std::uint8_t>& oid);
    static std::string oidByteArrayToString(const std::vector<std::uint8_t>& oid);

private:
    SshKeyPair readStructure(std::span<const std::uint8_t> payload, const std::optional<std::string>& passphrase);

    std::vector<std::uint8_t> formatted_;
    std::string comment_;
};

}  // namespace quorlin::common
