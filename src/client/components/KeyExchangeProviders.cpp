// Key-exchange provider list, in provider order. A further method is one file of its own and one
// line here.
#include "client/components/Curve25519SHA256Client.h"
#include "client/components/DiffieHellmanEcdh.h"
#include "client/components/DiffieHellmanGroup.h"
#include "client/components/DiffieHellmanGroupExchange.h"
#include "client/components/KeyExchangeProviders.h"
#include "client/components/RsaKeyExchange.h"

namespace quorlin::client {

// Gives the self-tests one maker per method; they call each to get a factory, and the methods that
// pass are registered and logged in this order. The position is not the preference, which each
// class sets through its priority: group1 with 1000 stands after group18 with 3018.
const std::vector<common::FactoryMaker<ssh::SshKeyExchange>>& keyExchangeProviders() {
    // Built on the first call, which C++ guards against concurrent callers. The entries are
    // function pointers, so building the list creates no factory and runs no provider code. A
    // method missing here is neither tested nor registered, even if its class compiles.
    static const std::vector<common::FactoryMaker<ssh::SshKeyExchange>> list = {
        &common::makeFactory<Curve25519SHA256Client::Curve25519SHA256ClientFactory>,
        &common::makeFactory<Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory>,
        &common::makeFactory<DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory>,
        &common::makeFactory<DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory>,
        &common::makeFactory<DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory>,
        &common::makeFactory<DiffieHellmanGroup14Sha1Vask::DiffieHellmanGroup14Sha1VaskFactory>,
        &common::makeFactory<DiffieHellmanGroup14Sha256Vask::DiffieHellmanGroup14Sha256VaskFactory>,
        &common::makeFactory<DiffieHellmanGroup15Sha512Vask::DiffieHellmanGroup15Sha512VaskFactory>,
        &common::makeFactory<DiffieHellmanGroup16Sha512Vask::DiffieHellmanGroup16Sha512VaskFactory>,
        &common::makeFactory<DiffieHellmanGroup17Sha512Vask::DiffieHellmanGroup17Sha512VaskFactory>,
        &common::makeFactory<DiffieHellmanGroup18Sha512Vask::DiffieHellmanGroup18Sha512VaskFactory>,
        &common::makeFactory<DiffieHellmanGroup1Sha1Vask::DiffieHellmanGroup1Sha1VaskFactory>,
        &common::makeFactory<DiffieHellmanGroupExchangeSha1Vask::DiffieHellmanGroupExchangeSha1VaskFactory>,
        &common::makeFactory<DiffieHellmanGroupExchangeSha256Vask::DiffieHellmanGroupExchangeSha256VaskFactory>,
        &common::makeFactory<Rsa1024Sha1::Rsa1024Sha1Factory>,
        &common::makeFactory<Rsa2048Sha256::Rsa2048Sha256Factory>,
    };
    // Every caller gets a reference to the same constant list, with no copy made.
    return list;
}

}  // namespace quorlin::client
