// Recognises private key files and creates the private key file of a key pair.
#pragma once

#include "common/publickey/SshKeyFiles.h"

namespace quorlin::common {

class SshPrivateKeyFileFactory {
public:
    static constexpr int OPENSSH_FORMAT = 0;
    // IOException "A suitable key format could not be found!" for text in no known format.
    static std::unique_ptr<SshPrivateKeyFile> parse(const std::vector<std::uint8_t>& formatted);
    // An OpenSSH private key file of the pair (whatever the format code).
    static std::unique_ptr<SshPrivateKeyFile> create(const SshKeyPair& pair, const std::string& passphrase,
                                                     const std::string& comment, int format = OPENSSH_FORMAT);
};

}  // namespace quorlin::common
