// "ssh-ed448" public keys.
#pragma once

#include "common/ssh/components/vask/EdDsaKeyVask.h"

namespace quorlin::common {

// The Ed448 counterpart of the Ed25519 class: the difference lies in the base type and the curve
// constant, so a change to shared behaviour belongs in the EdDSA base.
class SshEd448PublicKeyVask : public AbstractEdDsaPublicKeyVask<SshEd448PublicKey> {
public:
    SshEd448PublicKeyVask() : AbstractEdDsaPublicKeyVask(kEd448Curve) {}
    explicit SshEd448PublicKeyVask(VaskKey key) : AbstractEdDsaPublicKeyVask(kEd448Curve, std::move(key)) {}
    // From the raw 57-byte public key.
    explicit SshEd448PublicKeyVask(std::span<const std::uint8_t> raw) : AbstractEdDsaPublicKeyVask(kEd448Curve) {
        // Runs in the constructor body because the base must know its curve before it can load raw
        // bytes.
        loadPublicKey(raw);
    }

    class SshEd448PublicKeyVaskFactory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<SshEd448PublicKeyVask>(); }
        // The first name returned here is what testPublicKey uses for its enabled check and log
        // line, so the list must not be empty.
        std::vector<std::string> getKeys() const override { return {"ssh-ed448"}; }
    };
};

class SshEd448PrivateKeyVask : public AbstractEdDsaPrivateKeyVask {
public:
    explicit SshEd448PrivateKeyVask(VaskKey key) : AbstractEdDsaPrivateKeyVask(kEd448Curve, std::move(key)) {}
    // From the seed; the public bytes are not used.
    SshEd448PrivateKeyVask(std::span<const std::uint8_t> privateBytes, std::span<const std::uint8_t> publicBytes)
        : AbstractEdDsaPrivateKeyVask(kEd448Curve, nullptr) {
        // Replaces the null key given to the base; publicBytes is accepted but has no influence on
        // the result.
        loadPrivateKey(privateBytes);
    }
};

}  // namespace quorlin::common
