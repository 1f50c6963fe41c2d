// OpenSSH certificates of RSA keys: "ssh-rsa-cert-v01@openssh.com" and its SHA-2 signing
// variants, which read and write the same "ssh-rsa-cert-v01@openssh.com" blob.
#pragma once

#include "common/publickey/OpenSshCertificate.h"
#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/Ssh2RsaPublicKey.h"

namespace quorlin::common {

// Is both a certificate and an RSA public key, so code that looks for SshRsaPublicKey by cast also
// finds it. The modulus, exponent and signature check are forwarded to the certified key, and they
// raise IllegalStateException until decodePublicKey has filled it.
class OpenSshRsaCertificate : public OpenSshCertificate, public SshRsaPublicKey {
public:
    static constexpr const char* CERT_NAME = "ssh-rsa-cert-v01@openssh.com";

    std::string getAlgorithm() const override { return CERT_NAME; }
    std::int32_t getPriority() const override { return 1002; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    int getBitLength() const override;
    // The SHA-2 subclasses override getAlgorithm but not this method, so the name used for
    // encoding stays the same for all three classes.
    std::string getEncodingAlgorithm() const override { return CERT_NAME; }
    EVP_PKEY* getVaskPublicKey() const override;
    std::string getSigningAlgorithm() const override { return "ssh-rsa"; }
    std::string test() override;
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) override;
    BigInteger getModulus() const override;
    BigInteger getPublicExponent() const override;
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

    class OpenSshRsaCertificateFactory : public SimpleComponentFactory<SshPublicKey, OpenSshRsaCertificate> {
    public:
        std::vector<std::string> getKeys() const override { return {CERT_NAME}; }
    };

protected:
    void decodePublicKey(ByteArrayReader& reader) override;
    // The reference is valid only while certifiedKey_ still holds the same key, since decoding
    // again replaces the object.
    Ssh2RsaPublicKey& rsaKey() const;
};

// Differs from its base only in the negotiated name, the ranking and the signing algorithm.
// Decoding and verification are inherited, so the key material is handled identically.
class OpenSshRsaSha256Certificate : public OpenSshRsaCertificate {
public:
    std::string getAlgorithm() const override { return "rsa-sha2-256-cert-v01@openssh.com"; }
    // Above the 1002 of the base class, so the SHA-2 form is preferred over the ssh-rsa one.
    std::int32_t getPriority() const override { return 2002; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-256"; }

    class OpenSshRsaSha256CertificateFactory
        : public SimpleComponentFactory<SshPublicKey, OpenSshRsaSha256Certificate> {
    public:
        std::vector<std::string> getKeys() const override { return {"rsa-sha2-256-cert-v01@openssh.com"}; }
    };
};

class OpenSshRsaSha512Certificate : public OpenSshRsaCertificate {
public:
    std::string getAlgorithm() const override { return "rsa-sha2-512-cert-v01@openssh.com"; }
    // Equal to the SHA-256 variant, so priority does not decide between the two SHA-2 forms.
    std::int32_t getPriority() const override { return 2002; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-512"; }

    class OpenSshRsaSha512CertificateFactory
        : public SimpleComponentFactory<SshPublicKey, OpenSshRsaSha512Certificate> {
    public:
        // Each variant registers under its own algorithm name, although the blobs of all three
        // carry the ssh-rsa certificate name.
        std::vector<std::string> getKeys() const override { return {"rsa-sha2-512-cert-v01@openssh.com"}; }
    };
};

}  // namespace quorlin::common
