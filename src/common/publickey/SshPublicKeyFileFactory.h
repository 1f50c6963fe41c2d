// Public-key blobs to key objects of the registered type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/publickey/SshKeyFiles.h"
#include "common/ssh/components/SshPublicKey.h"

namespace quorlin::common {

class SshPublicKeyFileFactory {
public:
    // Recognises a public key file (an OpenSSH public key line); IOException "Unable to parse
    // key, format could not be identified" otherwise.
    static std::unique_ptr<SshPublicKeyFile> parse(const std::vector<std::uint8_t>& formatted);
    // The type named by the blob's first string, initialised with the whole blob. SshIOException
    // for an unregistered name or a blob its type refuses.
    static std::shared_ptr<SshPublicKey> decodeSSH2PublicKey(std::span<const std::uint8_t> blob);
    // The same with the type named by the caller.
    static std::shared_ptr<SshPublicKey> decodeSSH2PublicKey(const std::string& algorithm,
                                                             std::span<const std::uint8_t> blob);
};

}  // namespace quorlin::common
