// RSA public keys under the three SSH names "ssh-rsa", "rsa-sha2-256" and "rsa-sha2-512". All
// three read and write the same "ssh-rsa" blob; the name chooses the hash of signatures that
// arrive without their own algorithm name.
#pragma once

#include <optional>

#include "common/ssh/components/SshRsaPublicKey.h"

namespace quorlin::common {

class Ssh2RsaPublicKey : public SshRsaPublicKey {
public:
    Ssh2RsaPublicKey() = default;
    explicit Ssh2RsaPublicKey(VaskKey key);
    Ssh2RsaPublicKey(const BigInteger& modulus, const BigInteger& publicExponent);

    std::string getAlgorithm() const override { return "ssh-rsa"; }
    int getPriority() const override { return 1000; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    int getBitLength() const override;
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getEncodingAlgorithm() const override { return "ssh-rsa"; }
    std::string getFingerprint() const override;
    EVP_PKEY* getVaskPublicKey() const override { return key_.get(); }
    std::string getSigningAlgorithm() const override { return "ssh-rsa"; }
    void init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) override;
    std::string test() override;
    // Accepts the SSH signature blob (string name, string signature) or a bare signature. A blob
    // naming anything but "ssh-rsa", "rsa-sha2-256" or "rsa-sha2-512" is refused (false).
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) override;
    bool equals(const SshPublicKey& other) const override;
    std::size_t hashCode() const override;
    BigInteger getModulus() const override;
    BigInteger getPublicExponent() const override;

    // Bytes that hold the modulus.
    int getSignatureLength() const;
    bool verifyVaskSignature(std::span<const std::uint8_t> sig, const std::string& algorithm,
                             std::span<const std::uint8_t> data, bool allowCorrection) const;

    // For the transport: verifies only a signature made with the negotiated algorithm. A framed
    // signature must name exactly that algorithm; a bare one is checked with its hash.
    bool verifySignatureFor(const std::string& negotiatedAlgorithm, std::span<const std::uint8_t> signature,
                            std::span<const std::uint8_t> data) const;
    // The algorithm named by a framed signature blob, or none for a bare signature.
    static std::optional<std::string> signatureAlgorithmOf(std::span<const std::uint8_t> signature);
    // True for the three RSA signature names this key type knows.
    static bool isKnownSignatureAlgorithm(const std::string& name);
    // The provider digest name for an SSH RSA signature name ("SHA1" for "ssh-rsa").
    static const char* digestFor(const std::string& name);

    class Ssh2RsaPublicKeyFactory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<Ssh2RsaPublicKey>(); }
        std::vector<std::string> getKeys() const override { return {"ssh-rsa"}; }
    };

private:
    void requireKey() const;
    VaskKey key_;
};

class Ssh2RsaPublicKeySHA256 : public Ssh2RsaPublicKey {
public:
    Ssh2RsaPublicKeySHA256() = default;
    explicit Ssh2RsaPublicKeySHA256(VaskKey key) : Ssh2RsaPublicKey(std::move(key)) {}
    std::string getAlgorithm() const override { return "rsa-sha2-256"; }
    int getPriority() const override { return 2100; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-256"; }

    class Ssh2RsaPublicKeySHA256Factory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<Ssh2RsaPublicKeySHA256>(); }
        std::vector<std::string> getKeys() const override { return {"rsa-sha2-256"}; }
    };
};

class Ssh2RsaPublicKeySHA512 : public Ssh2RsaPublicKey {
public:
    Ssh2RsaPublicKeySHA512() = default;
    explicit Ssh2RsaPublicKeySHA512(VaskKey key) : Ssh2RsaPublicKey(std::move(key)) {}
    std::string getAlgorithm() const override { return "rsa-sha2-512"; }
    int getPriority() const override { return 2200; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-512"; }

    class Ssh2RsaPublicKeySHA512Factory : public ComponentInstanceFactory<SshPublicKey> {
    public:
        std::unique_ptr<SshPublicKey> create() override { return std::make_unique<Ssh2RsaPublicKeySHA512>(); }
        std::vector<std::string> getKeys() const override { return {"rsa-sha2-512"}; }
    };
};

}  // namespace quorlin::common
