// The front door of the key library: key-pair generation, public key lines, private key files.
#pragma once

#include "common/publickey/SshKeyFiles.h"

namespace quorlin::common {

class SshKeyPairGenerator {
public:
    // "ed25519"/"ssh-ed25519", "ed448"/"ssh-ed448", "ecdsa" (bits 256, 384, 521),
    // "ssh-rsa"/"rsa"/"RSA" (bits the modulus size); SshException "<name> is not supported" otherwise.
    static SshKeyPair generateKeyPair(const std::string& algorithm, int bits);
};

class SshKeyUtils {
public:
    // The OpenSSH public key line, without a line end.
    static std::string getFormattedKey(const SshPublicKey& key, const std::string& comment);
    // A key from public key text (a certificate line yields a verified certificate).
    static std::shared_ptr<SshPublicKey> getPublicKey(const std::string& formatted);
    // Writes the pair as an OpenSSH private key. The file is created with mode 0600 from the
    // start and replaced atomically; a symbolic link in its place is replaced, never followed.
    // A non-empty passphrase encrypts the key as OpenSSH does.
    static void createPrivateKeyFile(const SshKeyPair& pair, const std::string& passphrase, const std::string& file,
                                     int format = 0);
};

}  // namespace quorlin::common
