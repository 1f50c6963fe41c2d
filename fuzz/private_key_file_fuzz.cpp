// Private key file text (PEM armour, "openssh-key-v1", traditional PEM bodies) from the fuzzer:
// every input ends in a key pair or a clean error.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/publickey/OpenSSHPrivateKeyFile.h"
#include "common/util/Exceptions.h"
#include "common/util/SystemProperties.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keep the key derivation of encrypted inputs short.
    quorlin::common::SystemProperties::set(quorlin::common::OpenSSHPrivateKeyFile::MAX_BCRYPT_ROUNDS_PROPERTY, "2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin::common;
    std::vector<std::uint8_t> input(data, data + size);
    try {
        if (!OpenSSHPrivateKeyFile::isFormatted(input)) return 0;
        OpenSSHPrivateKeyFile file(input);
        file.toKeyPair(std::string("pass"));
    } catch (const Throwable&) {
    }
    return 0;
}
