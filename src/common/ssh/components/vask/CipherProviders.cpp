// Cipher provider list, in provider order.
#include "common/ssh/components/NoneCipher.h"
#include "common/ssh/components/vask/ProviderLists.h"

namespace quorlin::common {

const std::vector<FactoryMaker<SshCipher>>& ProviderLists::ciphers() {
    static const std::vector<FactoryMaker<SshCipher>> list = {
        &makeFactory<NoneCipher::NoneCipherFactory>,
    };
    return list;
}

}  // namespace quorlin::common
