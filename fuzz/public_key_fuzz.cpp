// Public-key blobs (every registered key and certificate type) and public key lines from the
// fuzzer: every input ends in a key or a clean error.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/util/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin::common;
    std::vector<std::uint8_t> input(data, data + size);
    try {
        auto key = SshPublicKeyFileFactory::decodeSSH2PublicKey(input);
        key->getEncoded();
    } catch (const Throwable&) {
    }
    try {
        SshPublicKeyFileFactory::parse(input)->toPublicKey();
    } catch (const Throwable&) {
    }
    return 0;
}
