// OpenSSH certificates of Ed25519 keys ("ssh-ed25519-cert-v01@openssh.com").
#pragma once

#include "common/publickey/OpenSshCertificate.h"
#include "common/ssh/components/ComponentInstanceFactory.h"

namespace quorlin::common {

// Wraps an Ed25519 key that decodePublicKey reads from the certificate blob. Name, level and bit
// length are fixed and available at once; before decoding, getVaskPublicKey returns null and
// verifySignature raises IllegalStateException.
class OpenSshEd25519Certificate : public OpenSshCertificate {
public:
    static constexpr const char* CERT_NAME = "ssh-ed25519-cert-v01@openssh.com";

    std::string getAlgorithm() const override { return CERT_NAME; }
    // The lowest of the certificate types, unlike the plain key's 9999.
    std::int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    int getBitLength() const override { return 256; }
    EVP_PKEY* getVaskPublicKey() const override;
    // The plain key name, because signatures are made with the certified key's own algorithm and
    // not under the certificate name.
    std::string getSigningAlgorithm() const override { return "ssh-ed25519"; }
    std::string test() override;
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) override;
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;

    class OpenSshEd25519CertificateFactory : public SimpleComponentFactory<SshPublicKey, OpenSshEd25519Certificate> {
    public:
        // Shares CERT_NAME with getAlgorithm, so the registered name and the reported one cannot
        // drift apart.
        std::vector<std::string> getKeys() const override { return {CERT_NAME}; }
    };

protected:
    void decodePublicKey(ByteArrayReader& reader) override;
};

}  // namespace quorlin::common
