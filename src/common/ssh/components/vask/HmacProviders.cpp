// MAC provider list, in provider order.
#include "common/ssh/components/NoneHmac.h"
#include "common/ssh/components/vask/AbstractHmac.h"
#include "common/ssh/components/vask/ProviderLists.h"

namespace quorlin::common {

const std::vector<FactoryMaker<SshHmac>>& ProviderLists::hmacs() {
    static const std::vector<FactoryMaker<SshHmac>> list = {
        &makeFactory<NoneHmac::NoneHmacFactory>,
        &makeFactory<HmacMD5::HmacMD5Factory>,
        &makeFactory<HmacMD596::HmacMD596Factory>,
        &makeFactory<HmacMD5ETM::HmacMD5ETMFactory>,
        &makeFactory<HmacRipeMd160::HmacRipeMd160Factory>,
        &makeFactory<HmacRipeMd160ETM::HmacRipeMd160ETMFactory>,
        &makeFactory<HmacSha1::HmacSha1Factory>,
        &makeFactory<HmacSha196::HmacSha196Factory>,
        &makeFactory<HmacSha1ETM::HmacSha1ETMFactory>,
        &makeFactory<HmacSha256::HmacSha256Factory>,
        &makeFactory<HmacSha256_96::HmacSha256_96Factory>,
        &makeFactory<HmacSha256SshCom::HmacSha256SshComFactory>,
        &makeFactory<HmacSha256ETM::HmacSha256ETMFactory>,
        &makeFactory<HmacSha512::HmacSha512Factory>,
        &makeFactory<HmacSha512_96::HmacSha512_96Factory>,
        &makeFactory<HmacSha512ETM::HmacSha512ETMFactory>,
        // umac-32 ... umac-128-etm@openssh.com follow here.
    };
    return list;
}

}  // namespace quorlin::common
