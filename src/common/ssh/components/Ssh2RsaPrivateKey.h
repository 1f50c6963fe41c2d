// RSA private keys: one of modulus and private exponent, and one with the Chinese-remainder
// components. Both make raw PKCS #1 v1.5 signatures: SHA-256 for "rsa-sha2-256", SHA-512 for
// "rsa-sha2-512", SHA-1 for any other name.
#pragma once

#include "common/ssh/components/Ssh2BaseVaskPrivateKey.h"
#include "common/ssh/components/SshPrivateKeyTypes.h"
#include "common/util/BigInteger.h"

namespace quorlin::common {

// Shared base for RSA keys that hand their provider key to Ssh2BaseVaskPrivateKey. The CRT class
// below does not derive from it.
class Ssh2BaseRsaPrivateKey : public Ssh2BaseVaskPrivateKey {
public:
    using Ssh2BaseVaskPrivateKey::Ssh2BaseVaskPrivateKey;
    // Names the key type, which stays "ssh-rsa" whichever digest is used; the signature algorithm
    // is passed to sign separately.
    std::string getAlgorithm() const override { return "ssh-rsa"; }
};

// Holds no public exponent or primes, so it suits keys for which only these two numbers are known.
class Ssh2RsaPrivateKey : public Ssh2BaseRsaPrivateKey, public SshRsaPrivateKey {
public:
    Ssh2RsaPrivateKey(const BigInteger& modulus, const BigInteger& privateExponent);
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& signingAlgorithm) override;
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;
    // Returns a reference into this object, so it must not outlive the key; the CRT class returns
    // values instead.
    const BigInteger& getModulus() const { return modulus_; }
    const BigInteger& getPrivateExponent() const { return privateExponent_; }

private:
    BigInteger modulus_;
    BigInteger privateExponent_;
};

// Has the provider key as its only state, so the numbers cannot drift apart from the key that
// signs.
class Ssh2RsaPrivateCrtKey : public SshPrivateKey, public SshRsaPrivateCrtKey {
public:
    Ssh2RsaPrivateCrtKey(const BigInteger& modulus, const BigInteger& publicExponent,
                         const BigInteger& privateExponent, const BigInteger& primeP, const BigInteger& primeQ,
                         const BigInteger& primeExponentP, const BigInteger& primeExponentQ,
                         const BigInteger& crtCoefficient);
    // Wraps a generated provider key, which must hold the CRT components.
    explicit Ssh2RsaPrivateCrtKey(VaskKey key);

    std::string getAlgorithm() const override { return "ssh-rsa"; }
    // Still owned by key_; callers must not free it.
    EVP_PKEY* getVaskPrivateKey() const override { return key_.get(); }
    // Gives access to the owning handle itself, for code that needs more than the borrowed
    // pointer.
    const VaskKey& sharedKey() const { return key_; }
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& signingAlgorithm) override;
    bool equals(const SshPrivateKey& other) const override;
    std::size_t hashCode() const override;

    BigInteger getModulus() const;
    BigInteger getPublicExponent() const;
    BigInteger getPrivateExponent() const;
    BigInteger getPrimeP() const;
    BigInteger getPrimeQ() const;
    BigInteger getPrimeExponentP() const;
    BigInteger getPrimeExponentQ() const;
    BigInteger getCrtCoefficient() const;

private:
    VaskKey key_;
};

}  // namespace quorlin::common
