// The shared code of the Edwards-curve keys (RFC 8709 key formats over RFC 8032 signatures):
// SshEd25519PublicKeyVask / SshEd448PublicKeyVask and their private keys.
#pragma once

#include "common/ssh/components/Ssh2BaseVaskPrivateKey.h"
#include "common/ssh/components/SshEd25519PublicKey.h"
#include "common/ssh/components/SshPrivateKeyTypes.h"

namespace quorlin::common {

struct EdDsaCurve {
    const char* sshName;         // "ssh-ed25519"
    const char* providerName;    // "Ed25519"
    std::size_t keyBytes;        // 32 or 57
    int priority;                // 9999 or 9998
    const char* mismatch;        // "The encoded key is not ed25519"
};

extern const EdDsaCurve kEd25519Curve;
extern const EdDsaCurve kEd448Curve;

// Public-key operations over one curve; Base is the key's public interface.
template <typename Base>
class AbstractEdDsaPublicKeyVask : public Base {
public:
    std::string getAlgorithm() const override { return curve_.sshName; }
    int getPriority() const override { return curve_.priority; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    int getBitLength() const override { return static_cast<int>(curve_.keyBytes * 8); }
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getEncodingAlgorithm() const override { return curve_.sshName; }
    std::string getFingerprint() const override;
    EVP_PKEY* getVaskPublicKey() const override { return key_.get(); }
    std::string getSigningAlgorithm() const override { return curve_.sshName; }
    void init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) override;
    std::string test() override;
    // The framed form (string name, string signature) or the raw RFC 8032 signature.
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) override;
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

    // The raw public key A.
    std::vector<std::uint8_t> getA() const { return decodeVaskKey(); }
    std::vector<std::uint8_t> decodeVaskKey() const;
    void loadPublicKey(std::span<const std::uint8_t> raw);
    bool verifyVaskSignature(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> data) const;

protected:
    explicit AbstractEdDsaPublicKeyVask(const EdDsaCurve& curve) : curve_(curve) {}
    AbstractEdDsaPublicKeyVask(const EdDsaCurve& curve, VaskKey key);

    const EdDsaCurve& curve_;
    VaskKey key_;
};

class AbstractEdDsaPrivateKeyVask : public Ssh2BaseVaskPrivateKey, public SshEd25519PrivateKey {
public:
    std::string getAlgorithm() const override { return curve_.sshName; }
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& signingAlgorithm) override;
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;
    // The private seed (a fresh copy; the caller wipes it).
    std::vector<std::uint8_t> getSeed() const;
    // Replaces the key by the one of the first seed-size bytes.
    void loadPrivateKey(std::span<const std::uint8_t> privateBytes);

protected:
    AbstractEdDsaPrivateKeyVask(const EdDsaCurve& curve, VaskKey key);
    const EdDsaCurve& curve_;
};

}  // namespace quorlin::common
