// Base of the OpenSSH certificate key types (the "-cert-v01@openssh.com" names): decodes and
// encodes the certificate blob and checks the certificate authority's signature over it. The
// subclasses name the algorithm and read the certified key's fields.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/publickey/CertificateExtension.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/UnsignedInteger64.h"

namespace quorlin::common {

class OpenSshCertificate : public virtual SshPublicKey {
public:
    static constexpr int SSH_CERT_TYPE_USER = 1;
    static constexpr int SSH_CERT_TYPE_HOST = 2;

    // The certificate blob as it was received (fields 1 to 14; bytes after the signature dropped).
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getEncodingAlgorithm() const override { return getAlgorithm(); }
    // The certified key's fingerprint.
    std::string getFingerprint() const override;
    // Decodes the certificate and verifies its authority's signature. Every failure becomes
    // SshException "Failed to obtain certificate key instance from Vask" with the failure as cause.
    void init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) override;

    // Reads fields 4 to 14 from a reader over the certificate from its first byte, keeps the bytes
    // read, then verifies.
    void decodeCertificate(ByteArrayReader& reader);
    // The signature is checked over the signed bytes as received (fields 1 to 13), and the decoded
    // fields must encode to exactly those bytes, so that what the certificate reports is what its
    // authority signed. SshException "Failed to verify signature of certificate" when the
    // signature does not hold; "The certificate's fields do not encode as they were signed" when
    // the decoded fields differ from the signed bytes.
    void verify();
    // Writes fields 4 to 13.
    void encodeCertificate(ByteArrayWriter& writer) const;

    // The end of validity as milliseconds since 1970; a value past what milliseconds can count
    // (such as the protocol's "forever", 0xFFFFFFFFFFFFFFFF) reports the largest instant.
    std::chrono::system_clock::time_point getValidBefore() const;
    std::int64_t getValidBeforeMillis() const;
    const std::shared_ptr<SshPublicKey>& getCertifiedKey() const { return certifiedKey_; }
    const std::shared_ptr<SshPublicKey>& getSignatureKey() const { return signatureKey_; }
    const std::vector<std::uint8_t>& getNonce() const { return nonce_; }
    const UnsignedInteger64& getSerial() const { return serial_; }
    std::int32_t getType() const { return certType_; }
    bool isUserCertificate() const { return certType_ == SSH_CERT_TYPE_USER; }
    bool isHostCertificate() const { return certType_ == SSH_CERT_TYPE_HOST; }
    const std::string& getKeyId() const { return keyId_; }
    const std::vector<std::string>& getPrincipals() const { return principals_; }
    const UnsignedInteger64& getValidAfterRaw() const { return validAfter_; }
    const UnsignedInteger64& getValidBeforeRaw() const { return validBefore_; }
    const std::vector<std::shared_ptr<CriticalOption>>& getCriticalOptions() const { return criticalOptions_; }
    const std::vector<std::shared_ptr<CertificateExtension>>& getExtensions() const { return extensions_; }
    const std::string& getReserved() const { return reserved_; }
    const std::vector<std::uint8_t>& getSignature() const { return signature_; }

protected:
    // Reads the key fields after the nonce and sets the certified key.
    virtual void decodePublicKey(ByteArrayReader& reader) = 0;
    // Fields 1 to 13 rebuilt from the decoded values.
    std::vector<std::uint8_t> signedData() const;

    std::shared_ptr<SshPublicKey> certifiedKey_;

private:
    std::vector<std::uint8_t> nonce_;
    UnsignedInteger64 serial_ = UnsignedInteger64::zero();
    std::int32_t certType_ = 0;
    std::string keyId_;
    std::vector<std::string> principals_;
    UnsignedInteger64 validAfter_ = UnsignedInteger64::zero();
    UnsignedInteger64 validBefore_ = UnsignedInteger64::zero();
    std::vector<std::shared_ptr<CriticalOption>> criticalOptions_;
    std::vector<std::shared_ptr<CertificateExtension>> extensions_;
    std::string reserved_;
    std::shared_ptr<SshPublicKey> signatureKey_;
    std::vector<std::uint8_t> signature_;
    // Fields 1 to 14 as received; the first signedLength_ bytes are the signed data.
    std::vector<std::uint8_t> received_;
    std::size_t signedLength_ = 0;
};

}  // namespace quorlin::common
