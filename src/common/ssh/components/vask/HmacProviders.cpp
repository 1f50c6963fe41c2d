// MAC provider list, in provider order.
#include "common/ssh/components/NoneHmac.h"
#include "common/ssh/components/vask/AbstractHmac.h"
#include "common/ssh/components/vask/AbstractUmac.h"
#include "common/ssh/components/vask/ProviderLists.h"

namespace quorlin::common {

// Returns a reference to one shared vector. As a function-local static it is built on the first
// call, with concurrent first calls waiting for it, so code that runs during static initialisation
// can use it whatever the order of the source files.
const std::vector<FactoryMaker<SshHmac>>& ProviderLists::hmacs() {
    // Each entry points to a makeFactory instantiation, so building the list constructs no MAC.
    // The vector is const and its order is fixed by this initialiser; a further MAC needs an entry
    // here and its factory type declared by one of the included headers.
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
        &makeFactory<Umac32::Umac32Factory>,
        &makeFactory<Umac64::Umac64Factory>,
        &makeFactory<Umac96::Umac96Factory>,
        &makeFactory<Umac128::Umac128Factory>,
        &makeFactory<Umac32OpenSsh::Umac32OpenSshFactory>,
        &makeFactory<Umac64OpenSsh::Umac64OpenSshFactory>,
        &makeFactory<Umac96OpenSsh::Umac96OpenSshFactory>,
        &makeFactory<Umac128OpenSsh::Umac128OpenSshFactory>,
        &makeFactory<Umac32OpenSshEtm::Umac32OpenSshEtmFactory>,
        &makeFactory<Umac64OpenSshEtm::Umac64OpenSshEtmFactory>,
        &makeFactory<Umac96OpenSshEtm::Umac96OpenSshEtmFactory>,
        &makeFactory<Umac128OpenSshEtm::Umac128OpenSshEtmFactory>,
    };
    return list;
}

}  // namespace quorlin::common
