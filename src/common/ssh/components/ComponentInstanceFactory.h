// The factory through which every algorithm is made. Factories are stateless and shared freely.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorlin::common {

// The kinds of component, as the registry's switches and self-tests name them.
enum class ComponentKind { SshCipher, SshHmac, SshPublicKey, Digest, SshCompression, SshKeyExchange };

template <typename T>
class ComponentInstanceFactory {
public:
    using component_type = T;
    virtual ~ComponentInstanceFactory() = default;
    // A new, uninitialised instance. May fail with any error (a provider that lacks the
    // transformation, for instance); the registry wraps such failures.
    virtual std::unique_ptr<T> create() = 0;
    // The names under which the algorithm is registered; never empty, the algorithm's own name
    // first (digests: the hyphenated name first).
    virtual std::vector<std::string> getKeys() const = 0;
    // Whether the algorithm is registered when nothing configures it.
    virtual bool isEnabledByDefault() const { return true; }
};

class SshCipher;
class SshHmac;
class SshPublicKey;
class Digest;
class SshCompression;

using SshCipherFactory = ComponentInstanceFactory<SshCipher>;
using SshHmacFactory = ComponentInstanceFactory<SshHmac>;
using SshPublicKeyFactory = ComponentInstanceFactory<SshPublicKey>;
using DigestFactory = ComponentInstanceFactory<Digest>;
using SshCompressionFactory = ComponentInstanceFactory<SshCompression>;

// Factory of a component class whose default constructor does all the work, with fixed names:
//   class AES128Ctr::AES128CtrFactory : public SimpleComponentFactory<SshCipher, AES128Ctr> {...}
template <typename Interface, typename Impl>
class SimpleComponentFactory : public ComponentInstanceFactory<Interface> {
public:
    std::unique_ptr<Interface> create() override { return std::make_unique<Impl>(); }
};

}  // namespace quorlin::common
