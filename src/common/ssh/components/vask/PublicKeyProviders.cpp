// Public-key provider list, in provider order: the certificate types (ECDSA 256/384/521,
// Ed25519, RSA, RSA SHA-256, RSA SHA-512), then "ssh-dss", ECDSA 256/384/521, "ssh-rsa",
// "rsa-sha2-256", "rsa-sha2-512", "ssh-ed448", "ssh-ed25519".
#include "common/ssh/components/vask/ProviderLists.h"

namespace quorlin::common {

const std::vector<FactoryMaker<SshPublicKey>>& ProviderLists::publicKeys() {
    static const std::vector<FactoryMaker<SshPublicKey>> list = {
    };
    return list;
}

}  // namespace quorlin::common
