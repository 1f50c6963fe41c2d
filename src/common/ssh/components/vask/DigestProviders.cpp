// Digest provider list, in provider order.
#include "common/ssh/components/vask/AbstractDigest.h"
#include "common/ssh/components/vask/ProviderLists.h"

namespace quorlin::common {

const std::vector<FactoryMaker<Digest>>& ProviderLists::digests() {
    // Built on the first call and shared by reference afterwards. The entries are pointers to
    // makeFactory instantiations, so filling the list creates no digest.
    static const std::vector<FactoryMaker<Digest>> list = {
        &makeFactory<MD5Digest::MD5DigestFactory>,
        &makeFactory<SHA1Digest::SHA1DigestFactory>,
        &makeFactory<SHA256Digest::SHA256DigestFactory>,
        &makeFactory<SHA384Digest::SHA384DigestFactory>,
        &makeFactory<SHA512Digest::SHA512DigestFactory>,
    };
    return list;
}

}  // namespace quorlin::common
