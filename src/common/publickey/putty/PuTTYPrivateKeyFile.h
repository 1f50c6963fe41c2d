// PuTTY private key files (.ppk) of versions 2 and 3, plain or encrypted. Version 3 derives its
// keys with Argon2 and authenticates the file with HMAC-SHA-256; version 2 derives them from
// chained SHA-1 digests and authenticates with HMAC-SHA-1. Reading only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/util/SecretBytes.h"
#include "common/publickey/SshKeyFiles.h"
#include "common/util/Exceptions.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/SshCipher.h"

namespace quorlin::common {

class AbstractHmac;
class ByteArrayReader;

class PuTTYPrivateKeyFile : public SshPrivateKeyFile {
public:
    using Headers = std::map<std::string, std::string>;

    // The Argon2 cost limits a file may ask for; beyond them the file is refused as invalid.
    // Each can be changed by its system property. The work is memory times passes, so that
    // product has a limit of its own (in KiB-passes): 1 GiB once, or puttygen's 8 MiB 128 times,
    // a few seconds of key derivation, where puttygen's own files ask 8 MiB and a few passes.
    static constexpr const char* kMaxMemoryProperty = "mirvane.putty.argon2.maxMemoryKiB";
    static constexpr const char* kMaxPassesProperty = "mirvane.putty.argon2.maxPasses";
    static constexpr const char* kMaxParallelismProperty = "mirvane.putty.argon2.maxParallelism";
    static constexpr const char* kMaxCostProperty = "mirvane.putty.argon2.maxCost";
    static constexpr std::int64_t kDefaultMaxMemoryKiB = 1024 * 1024;  // 1 GiB
    static constexpr std::int64_t kDefaultMaxPasses = 1000;
    static constexpr std::int64_t kDefaultMaxParallelism = 64;
    static constexpr std::int64_t kDefaultMaxCost = 1024 * 1024;  // KiB-passes

    explicit PuTTYPrivateKeyFile(std::vector<std::uint8_t> formattedKey) : formattedKey_(std::move(formattedKey)) {}

    std::vector<std::uint8_t> getFormattedKey() const override { return formattedKey_; }

    // Parses, decrypts and verifies the file and builds the key pair; every call parses the text
    // again. An absent passphrase counts as the empty one. A wrong passphrase gives IOException
    // "The PuTTY key could not be read! Invalid mac in PuTTY private key file"; key data that does
    // not build a key after decryption gives InvalidPassphraseException.
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) override;
    // The same, taking the ciphers of version 2 files from the given registry instead of the
    // component manager's client-to-server registry (where CBC ciphers are off by default).
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase, const ComponentFactory<SshCipher>& ciphers);

    // The file's parts after decryption and the MAC check.
    struct Contents {
        // Every header, with "Algorithm", "Encryption" and "Comment" (the comment as written,
        // surrounding spaces included, because the MAC covers it).
        Headers headers;
        std::vector<std::uint8_t> publicBlob;
        SecretBytes privateBlob;
        // True once an encrypted file has been decrypted and its MAC verified.
        bool decrypted = false;
    };

    // Parses the text, decrypts the private blob when the file is encrypted (version 2 ciphers
    // come from `ciphers`) and checks "Private-MAC", also for plain files. An absent passphrase
    // counts as the empty one. `decrypted` is set as soon as the file counts as decrypted, so
    // that the caller can tell a wrong passphrase from a broken file. Raises the raw errors
    // (InvalidFormat for a malformed layout).
    Contents readContents(const std::optional<std::string>& passphrase, const ComponentFactory<SshCipher>& ciphers,
                          bool& decrypted) const;

    // Version 3: Argon2 key derivation, AES-256-CBC decryption and the HMAC-SHA-256 check.
    static SecretBytes performDecryption(const Headers& headers, std::span<const std::uint8_t> passphrase,
                                         std::span<const std::uint8_t> privateBlob,
                                         std::span<const std::uint8_t> publicBlob);
    // Version 2: SHA-1 key derivation, decryption in place with the cipher and the HMAC-SHA-1 check.
    static void performSHA1Decryption(const Headers& headers, std::span<const std::uint8_t> passphrase,
                                      SshCipher& cipher, SecretBytes& privateBlob,
                                      std::span<const std::uint8_t> publicBlob);
    // Argon2 (version 0x13): type 0 Argon2d, 1 Argon2i, 2 Argon2id; no secret, no associated data.
    static SecretBytes generate(int type, int iterations, int memoryKiB, int parallelism,
                                std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                int length);
    static SecretBytes decryptAes256Cbc(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> iv);
    // Compares "Private-MAC" with the MAC of the file's fields in constant time; IOException
    // "Invalid mac in PuTTY private key file" when they differ or the header is missing.
    static void assertMac(AbstractHmac& mac, const Headers& headers, std::span<const std::uint8_t> privateBlob,
                          std::span<const std::uint8_t> publicBlob, std::span<const std::uint8_t> macKey);

    static SshKeyPair readDsaKey(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader);
    static SshKeyPair readRsaKey(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader);
    static SshKeyPair readEd25519Key(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader);
    static SshKeyPair readEd448Key(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader);
    static SshKeyPair readEcdsaKey(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader);

private:
    std::vector<std::uint8_t> formattedKey_;
};

// A malformed layout: a missing or misplaced line, an unparsable count or an Argon2 parameter
// that is not a number or is beyond its limit (alone, or memory times passes).
QUORLIN_DECLARE_ERROR(PuTTYInvalidFormat, IOException)

}  // namespace quorlin::common
