// ECDSA public keys on the NIST curves (RFC 5656): "ecdsa-sha2-nistp256", "-nistp384", "-nistp521".
#pragma once

#include "common/ssh/components/ECUtils.h"
#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/vask/VaskKeys.h"

namespace quorlin::common {

// A provider key paired with a curve that supplies the names, digest and field size. Objects come
// either complete, through the public constructor, or empty, through the per-curve subclasses
// below, in which case init must succeed before the key can be encoded or used to verify.
class Ssh2EcdsaSha2NistPublicKey : public SshPublicKey {
public:
    // curve: "prime256v1", "secp256r1", "nistp256", "secp384r1", ...; IOException
    // "Unsupported curve name " otherwise.
    Ssh2EcdsaSha2NistPublicKey(VaskKey key, const std::string& curve);

    std::string getAlgorithm() const override { return curve_->sshName; }
    int getPriority() const override { return 2500; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    // Taken from the curve rather than the key, so it is valid before init; P-521 reports 521.
    int getBitLength() const override { return curve_->fieldBits; }
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getEncodingAlgorithm() const override { return curve_->sshName; }
    std::string getFingerprint() const override;
    // The pointer is borrowed from key_, so the caller must not free it, and it is null while no
    // key is set.
    EVP_PKEY* getVaskPublicKey() const override { return key_.get(); }
    std::string getSigningAlgorithm() const override { return curve_->sshName; }
    void init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) override;
    std::string test() override;
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) override;
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

    // The SEC1 uncompressed public point.
    std::vector<std::uint8_t> getPublicOctet() const;
    // The SSH curve identifier ("nistp256").
    const std::string& getCurve() const { return curve_->curveId; }
    // Requires a non-null curve_, as do the name and size getters.
    const EcCurve& curve() const { return *curve_; }
    // The parameters of a named curve; IllegalStateException "Failed to get curve parameters for ".
    static const EcCurve& getCurveParams(const std::string& providerCurve);

protected:
    // Leaves key_ empty for init to fill. The pointer is stored unchecked, so a subclass has to
    // pass a curve that the lookup knows.
    explicit Ssh2EcdsaSha2NistPublicKey(const EcCurve* curve) : curve_(curve) {}

private:
    // Not owned: the class points at a curve entry obtained from ECUtils and does not free it.
    const EcCurve* curve_;
    // Empty until the public constructor or init sets it.
    VaskKey key_;
};

// Exists so that a curve can be chosen by type alone: the factory creates an empty key with its
// curve already fixed, and init then refuses a blob for another curve.
class Ssh2EcdsaSha2Nist256PublicKey : public Ssh2EcdsaSha2NistPublicKey {
public:
    Ssh2EcdsaSha2Nist256PublicKey() : Ssh2EcdsaSha2NistPublicKey(ECUtils::curveForKeyName("nistp256")) {}
    class Ssh2EcdsaSha2Nist256PublicKeyFactory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<Ssh2EcdsaSha2Nist256PublicKey>(); }
        // The registered key equals the algorithm name at the start of a P-256 key blob, which
        // lets a name read from a blob select this class.
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp256"}; }
    };
};

// Differs from the P-256 class only in its curve and registered name.
class Ssh2EcdsaSha2Nist384PublicKey : public Ssh2EcdsaSha2NistPublicKey {
public:
    Ssh2EcdsaSha2Nist384PublicKey() : Ssh2EcdsaSha2NistPublicKey(ECUtils::curveForKeyName("nistp384")) {}
    class Ssh2EcdsaSha2Nist384PublicKeyFactory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<Ssh2EcdsaSha2Nist384PublicKey>(); }
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp384"}; }
    };
};

// The number is 521, not 512: the field size is not a multiple of 8, so a coordinate takes 66
// bytes with 7 unused bits.
class Ssh2EcdsaSha2Nist521PublicKey : public Ssh2EcdsaSha2NistPublicKey {
public:
    Ssh2EcdsaSha2Nist521PublicKey() : Ssh2EcdsaSha2NistPublicKey(ECUtils::curveForKeyName("nistp521")) {}
    class Ssh2EcdsaSha2Nist521PublicKeyFactory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<Ssh2EcdsaSha2Nist521PublicKey>(); }
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp521"}; }
    };
};

}  // namespace quorlin::common
