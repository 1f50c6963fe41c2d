// Compression provider list ("zlib", "zlib@openssh.com", "none"); the SSH context registers
// these itself, the component manager does not.
#include "common/ssh/components/vask/ProviderLists.h"
#include "common/ssh/compression/NoneCompression.h"
#include "common/ssh/compression/ZLibCompression.h"

namespace quorlin::common {

const std::vector<FactoryMaker<SshCompression>>& ProviderLists::compressions() {
    static const std::vector<FactoryMaker<SshCompression>> list = {
        &makeFactory<ZLibCompression::ZLibCompressionFactory>,
        &makeFactory<OpenSSHZLibCompression::OpenSSHZLibCompressionFactory>,
        &makeFactory<NoneCompression::NoneCompressionFactory>,
    };
    return list;
}

}  // namespace quorlin::common
