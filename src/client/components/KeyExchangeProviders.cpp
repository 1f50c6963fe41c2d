// Key-exchange provider list, in provider order. A further method is one file of its own and one
// line here.
#include "client/components/Curve25519SHA256Client.h"
#include "client/components/KeyExchangeProviders.h"

namespace quorlin::client {

const std::vector<common::FactoryMaker<ssh::SshKeyExchange>>& keyExchangeProviders() {
    static const std::vector<common::FactoryMaker<ssh::SshKeyExchange>> list = {
        &common::makeFactory<Curve25519SHA256Client::Curve25519SHA256ClientFactory>,
        &common::makeFactory<Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory>,
    };
    return list;
}

}  // namespace quorlin::client
