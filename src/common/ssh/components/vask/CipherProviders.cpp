// Cipher provider list, in provider order.
#include "common/ssh/components/NoneCipher.h"
#include "common/ssh/components/vask/AESGcm.h"
#include "common/ssh/components/vask/ArcFour.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/ssh/components/vask/ChaCha20Poly1305.h"
#include "common/ssh/components/vask/ProviderLists.h"

namespace quorlin::common {

// The list is built on the first call, and the language makes concurrent first callers wait for
// that one initialisation; later calls return a reference to the same vector. Entries are
// addresses of makeFactory instantiations, so filling the list calls none of them. Position
// carries meaning: a new cipher belongs at its place in provider order, not simply after
// ChaCha20Poly1305 at the end.
const std::vector<FactoryMaker<SshCipher>>& ProviderLists::ciphers() {
    static const std::vector<FactoryMaker<SshCipher>> list = {
        &makeFactory<NoneCipher::NoneCipherFactory>,
        &makeFactory<AES128Cbc::AES128CbcFactory>,
        &makeFactory<AES128Ctr::AES128CtrFactory>,
        &makeFactory<AES128Gcm::AES128GcmFactory>,
        &makeFactory<AES192Cbc::AES192CbcFactory>,
        &makeFactory<AES192Ctr::AES192CtrFactory>,
        &makeFactory<AES256Cbc::AES256CbcFactory>,
        &makeFactory<AES256Ctr::AES256CtrFactory>,
        &makeFactory<AES256Gcm::AES256GcmFactory>,
        &makeFactory<ArcFour::ArcFourFactory>,
        &makeFactory<ArcFour128::ArcFour128Factory>,
        &makeFactory<ArcFour256::ArcFour256Factory>,
        &makeFactory<BlowfishCbc::BlowfishCbcFactory>,
        &makeFactory<TripleDesCbc::TripleDesCbcFactory>,
        &makeFactory<TripleDesCtr::TripleDesCtrFactory>,
        &makeFactory<ChaCha20Poly1305::ChaCha20Poly1305Factory>,
    };
    return list;
}

}  // namespace quorlin::common
