// The ciphers that protect the private section of an "openssh-key-v1" file, as OpenSSH applies
// them there: CBC and CTR over the whole section, and the AEAD ciphers ("aes128-gcm@openssh.com",
// "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com") with their tag after the section.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorlin::common {

class OpenSshKeyCipher {
public:
    virtual ~OpenSshKeyCipher() = default;
    // The CBC ciphers and the AEAD ciphers are built here; any other name comes from the
    // client-to-server cipher registry (SshException when it is not registered).
    static std::unique_ptr<OpenSshKeyCipher> forName(const std::string& name);

    virtual std::size_t keyLength() const = 0;
    virtual std::size_t ivLength() const = 0;
    virtual std::size_t blockSize() const = 0;
    // Bytes of authentication tag after the section; 0 for CBC and CTR.
    virtual std::size_t tagLength() const { return 0; }
    // In place; false when the tag does not match (the data is then left undefined).
    virtual bool decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<std::uint8_t> data, std::span<const std::uint8_t> tag) = 0;
    // In place; returns the tag (empty for CBC and CTR).
    virtual std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                              std::span<std::uint8_t> data) = 0;
};

}  // namespace quorlin::common
