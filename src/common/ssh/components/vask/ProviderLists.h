// The fixed, ordered provider lists of the algorithm factories, one per kind. Each list is a
// table of factory makers, one line per factory, in provider order; the component manager walks
// the cipher, MAC, public-key and digest lists, and the SSH context the compression list.
#pragma once

#include <memory>
#include <vector>

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshCompression.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/SshPublicKey.h"

namespace quorlin::common {

template <typename T>
using FactoryMaker = std::shared_ptr<ComponentInstanceFactory<T>> (*)();

// Maker of a factory class: `&makeFactory<AES128Ctr::AES128CtrFactory>`.
template <typename F>
std::shared_ptr<ComponentInstanceFactory<typename F::component_type>> makeFactory() {
    return std::make_shared<F>();
}

struct ProviderLists {
    static const std::vector<FactoryMaker<SshCipher>>& ciphers();          // CipherProviders.cpp
    static const std::vector<FactoryMaker<SshHmac>>& hmacs();              // HmacProviders.cpp
    static const std::vector<FactoryMaker<SshPublicKey>>& publicKeys();    // PublicKeyProviders.cpp
    static const std::vector<FactoryMaker<Digest>>& digests();             // DigestProviders.cpp
    static const std::vector<FactoryMaker<SshCompression>>& compressions();  // CompressionProviders.cpp
};

}  // namespace quorlin::common
