// OpenSSH certificates of ECDSA keys on the three NIST curves.
#pragma once

#include "common/publickey/OpenSshCertificate.h"
#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"

namespace quorlin::common {

// Shared part of the certificates for the three curves. A subclass supplies only its certificate
// name and a curve name; sizes, digest and signing name then come from curve_, while signature
// checks go to the certified key that decodePublicKey creates.
class OpenSshEcdsaCertificate : public OpenSshCertificate {
public:
    std::string getAlgorithm() const override { return certName_; }
    // The three curves share this value, so priority alone does not rank one above another.
    std::int32_t getPriority() const override { return 2110; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    // Comes from the curve and not from the key, so it is available before decoding.
    int getBitLength() const override { return curve_->fieldBits; }
    EVP_PKEY* getVaskPublicKey() const override;
    // Signatures carry the plain key's name, such as ecdsa-sha2-nistp256, and not the certificate
    // name returned by getAlgorithm.
    std::string getSigningAlgorithm() const override { return curve_->sshName; }
    std::string test() override;
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) override;
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

protected:
    // providerCurve must be a name that ECUtils::curveForKeyName knows. It returns null for
    // others, and the result is stored unchecked and dereferenced later.
    OpenSshEcdsaCertificate(std::string certName, const std::string& providerCurve);
    void decodePublicKey(ByteArrayReader& reader) override;

private:
    std::string certName_;
    const EcCurve* curve_;
};

class OpenSshEcdsaSha2Nist256Certificate : public OpenSshEcdsaCertificate {
public:
    OpenSshEcdsaSha2Nist256Certificate()
        : OpenSshEcdsaCertificate("ecdsa-sha2-nistp256-cert-v01@openssh.com", "secp256r1") {}
    class OpenSshEcdsaSha2Nist256CertificateFactory
        : public SimpleComponentFactory<SshPublicKey, OpenSshEcdsaSha2Nist256Certificate> {
    public:
        // Must stay the same string as the name given to the constructor above, or the registered
        // name and getAlgorithm would disagree.
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp256-cert-v01@openssh.com"}; }
    };
};

// A 384-bit field takes 48 bytes, so decoding expects a point of 97 bytes.
class OpenSshEcdsaSha2Nist384Certificate : public OpenSshEcdsaCertificate {
public:
    OpenSshEcdsaSha2Nist384Certificate()
        : OpenSshEcdsaCertificate("ecdsa-sha2-nistp384-cert-v01@openssh.com", "secp384r1") {}
    class OpenSshEcdsaSha2Nist384CertificateFactory
        : public SimpleComponentFactory<SshPublicKey, OpenSshEcdsaSha2Nist384Certificate> {
    public:
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp384-cert-v01@openssh.com"}; }
    };
};

// 521 bits round up to 66 bytes per coordinate, so decoding expects a point of 133 bytes.
class OpenSshEcdsaSha2Nist521Certificate : public OpenSshEcdsaCertificate {
public:
    OpenSshEcdsaSha2Nist521Certificate()
        : OpenSshEcdsaCertificate("ecdsa-sha2-nistp521-cert-v01@openssh.com", "secp521r1") {}
    class OpenSshEcdsaSha2Nist521CertificateFactory
        : public SimpleComponentFactory<SshPublicKey, OpenSshEcdsaSha2Nist521Certificate> {
    public:
        std::vector<std::string> getKeys() const override { return {"ecdsa-sha2-nistp521-cert-v01@openssh.com"}; }
    };
};

}  // namespace quorlin::common
