// "ssh-ed25519" public keys.
#pragma once

#include "common/ssh/components/vask/EdDsaKeyVask.h"

namespace quorlin::common {

// Binds the shared EdDSA public-key code to the Ed25519 curve. Each constructor passes the curve
// constant to the base, and the key comes from a ready VaskKey, from raw bytes, or is left unset.
class SshEd25519PublicKeyVask : public AbstractEdDsaPublicKeyVask<SshEd25519PublicKey> {
public:
    // Leaves the key unset; the factory relies on this form, and testPublicKey then calls test()
    // on such an object.
    SshEd25519PublicKeyVask() : AbstractEdDsaPublicKeyVask(kEd25519Curve) {}
    explicit SshEd25519PublicKeyVask(VaskKey key) : AbstractEdDsaPublicKeyVask(kEd25519Curve, std::move(key)) {}
    // From the raw 32-byte public key.
    explicit SshEd25519PublicKeyVask(std::span<const std::uint8_t> raw) : AbstractEdDsaPublicKeyVask(kEd25519Curve) {
        loadPublicKey(raw);
    }

    class SshEd25519PublicKeyVaskFactory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<SshEd25519PublicKeyVask>(); }
        std::vector<std::string> getKeys() const override { return {"ssh-ed25519"}; }
    };
};

class SshEd25519PrivateKeyVask : public AbstractEdDsaPrivateKeyVask {
public:
    explicit SshEd25519PrivateKeyVask(VaskKey key) : AbstractEdDsaPrivateKeyVask(kEd25519Curve, std::move(key)) {}
    // From the seed (or OpenSSH's 64-byte seed-and-public form); the public bytes are not used.
    SshEd25519PrivateKeyVask(std::span<const std::uint8_t> privateBytes, std::span<const std::uint8_t> publicBytes)
        : AbstractEdDsaPrivateKeyVask(kEd25519Curve, nullptr) {
        // The base starts with a null key, so this call must succeed before the object is of use.
        loadPrivateKey(privateBytes);
    }
};

}  // namespace quorlin::common
