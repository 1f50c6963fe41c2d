/*
 * Decodes an OpenSSH certificate, keeps its bytes and checks them against the authority's
 * signature. init() reads the name and nonce, lets the subclass read the certified key through
 * decodePublicKey(), then decodeCertificate() reads the rest and ends in verify(). That check uses
 * both the kept bytes and a second encoding built by signedData() and encodeCertificate() from the
 * decoded fields. The decoder and the encoder must therefore stay in step: a field added, dropped
 * or reordered in one alone makes certificates fail.
 */
#include "common/publickey/OpenSshCertificate.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/SshKeyFingerprint.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

void printTrace(const std::exception_ptr& e) { printErrorChain(e); }

}  // namespace

// Hashes the certified key's own blob, not the certificate's, so the result is the same as for the
// plain key without a certificate.
std::string OpenSshCertificate::getFingerprint() const {
    if (!certifiedKey_) throw SshException("Certificate has no key", SshException::INTERNAL_ERROR);
    return SshKeyFingerprint::getFingerprint(certifiedKey_->getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

// The range is clamped to the blob, so a start or length past the end leaves a short reader rather
// than one that runs outside the buffer. The kept bytes are cleared first, so a failure while
// reading the fields leaves getEncoded() refusing instead of returning an earlier certificate. The
// name must equal the subclass's algorithm before anything else is read.
void OpenSshCertificate::init(std::span<const std::uint8_t> blob, std::size_t start, std::size_t length) {
    if (start > blob.size()) start = blob.size();
    length = std::min(length, blob.size() - start);
    received_.clear();
    signedLength_ = 0;
    try {
        ByteArrayReader r(blob.data(), start, length);
        std::string name = r.readString();
        if (name != getEncodingAlgorithm())
            throw SshException("The encoded certificate is not " + getEncodingAlgorithm(), SshException::INTERNAL_ERROR);
        nonce_ = r.readBinaryString();
        decodePublicKey(r);
        decodeCertificate(r);
    } catch (...) {
        printTrace(std::current_exception());
        throw SshException("Failed to obtain certificate key instance from Vask", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

void OpenSshCertificate::decodeCertificate(ByteArrayReader& r) {
    serial_ = r.readUINT64();
    // The bits are kept as they are: a type of 0xFFFFFFFF becomes -1 here, and the cast back in
    // encodeCertificate() writes 0xFFFFFFFF again, as the comparison in verify() needs.
    certType_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.readInt()));
    keyId_ = r.readString();

    std::vector<std::uint8_t> principals = r.readBinaryString();
    // The lists are emptied before filling, so a second init() on the same object does not add to
    // the first one's entries.
    principals_.clear();
    {
        ByteArrayReader p(principals);
        while (p.available() > 0) principals_.push_back(p.readString());
    }
    validAfter_ = r.readUINT64();
    validBefore_ = r.readUINT64();

    std::vector<std::uint8_t> options = r.readBinaryString();
    criticalOptions_.clear();
    {
        ByteArrayReader o(options);
        // Options and extensions are name and data pairs packed inside one outer string, so the
        // loop runs until that string is used up; an empty string gives an empty list.
        while (o.available() > 0) {
            std::string optionName = o.readString();
            std::vector<std::uint8_t> data = o.readBinaryString();
            criticalOptions_.push_back(CriticalOption::createKnownOption(optionName, data));
        }
    }
    std::vector<std::uint8_t> extensions = r.readBinaryString();
    extensions_.clear();
    {
        ByteArrayReader x(extensions);
        while (x.available() > 0) {
            std::string extensionName = text::trim(x.readString());
            std::vector<std::uint8_t> data = x.readBinaryString();
            extensions_.push_back(CertificateExtension::createKnownExtension(extensionName, data));
        }
    }
    reserved_ = r.readString();

    std::vector<std::uint8_t> caBlob = r.readBinaryString();
    {
        // A certificate authority's key is a plain key: a certificate here would make the
        // decoding recurse into certificates without bound.
        ByteArrayReader n(caBlob);
        std::string caAlgorithm = n.readString();
        if (text::endsWith(caAlgorithm, "-cert-v01@openssh.com"))
            throw SshException("The certificate authority key " + caAlgorithm + " is itself a certificate",
                               SshException::INTERNAL_ERROR);
    }
    signatureKey_ = SshPublicKeyFileFactory::decodeSSH2PublicKey(caBlob);
    // The signature covers everything before itself, so the position must be taken after the
    // authority's key and before the signature is read.
    const std::size_t signedLength = r.getPosition();
    signature_ = r.readBinaryString();
    // Ends at the signature, which leaves out bytes that follow it. The bytes must be stored
    // before verify() is called, because it reads them.
    const auto all = r.array().subspan(0, r.getPosition());
    received_.assign(all.begin(), all.end());
    signedLength_ = signedLength;
    verify();
}

// Rebuilds the signed fields. The certified key's blob starts with its own algorithm name, which
// the certificate does not repeat, so that string is read and dropped: from "ssh-rsa", e, n only e
// and n are written after the nonce.
std::vector<std::uint8_t> OpenSshCertificate::signedData() const {
    if (!certifiedKey_ || !signatureKey_) throw IllegalStateException("The certificate has not been initialised");
    ByteArrayWriter w;
    w.writeString(getEncodingAlgorithm());
    w.writeBinaryString(nonce_);
    std::vector<std::uint8_t> keyBlob = certifiedKey_->getEncoded();
    ByteArrayReader k(keyBlob);
    k.readBinaryString();
    w.write(k.remaining());
    encodeCertificate(w);
    return w.toByteArray();
}

void OpenSshCertificate::encodeCertificate(ByteArrayWriter& w) const {
    w.writeUINT64(serial_);
    w.writeInt(static_cast<std::uint32_t>(certType_));
    w.writeString(keyId_);
    ByteArrayWriter p;
    for (const auto& principal : principals_) p.writeString(principal);
    w.writeBinaryString(p.view());
    w.writeUINT64(validAfter_);
    w.writeUINT64(validBefore_);
    ByteArrayWriter o;
    for (const auto& option : criticalOptions_) {
        o.writeString(option->getName());
        o.writeBinaryString(option->getStoredValue());
    }
    w.writeBinaryString(o.view());
    ByteArrayWriter x;
    for (const auto& extension : extensions_) {
        x.writeString(extension->getName());
        // An extension without a value is written as a zero length, the same four bytes as an
        // empty string.
        if (extension->getStoredValue())
            x.writeBinaryString(*extension->getStoredValue());
        else
            x.writeInt(0);
    }
    w.writeBinaryString(x.view());
    w.writeString(reserved_);
    w.writeBinaryString(signatureKey_->getEncoded());
}

void OpenSshCertificate::verify() {
    std::vector<std::uint8_t> rebuilt;
    try {
        rebuilt = signedData();
    } catch (const IOException&) {
        Log::error("Ssh certificate sign failed", std::current_exception());
        printTrace(std::current_exception());
        throw SshException("Failed to process signature verification", SshException::INTERNAL_ERROR);
    }
    // The signature is checked over the received bytes, not the rebuilt ones, so a difference in
    // encoding gets its own message below instead of looking like a bad signature.
    const std::span<const std::uint8_t> signedBytes = std::span<const std::uint8_t>(received_).first(signedLength_);
    if (!signatureKey_->verifySignature(signature_, signedBytes))
        throw SshException("Failed to verify signature of certificate", SshException::INTERNAL_ERROR);
    // Names read but not compared, a trimmed extension name, data on a flag: the fields we report
    // would not be the ones signed.
    if (!std::equal(rebuilt.begin(), rebuilt.end(), signedBytes.begin(), signedBytes.end()))
        throw SshException("The certificate's fields do not encode as they were signed", SshException::INTERNAL_ERROR);
}

// Returns the stored bytes and does not encode the fields again, so the signature in them still
// matches.
std::vector<std::uint8_t> OpenSshCertificate::getEncoded() const {
    if (received_.empty()) {
        std::cerr << "SshException: Failed to encode public key: the certificate has not been initialised" << std::endl;
        throw SshException("Failed to encode public key", SshException::INTERNAL_ERROR);
    }
    return received_;
}

std::int64_t OpenSshCertificate::getValidBeforeMillis() const {
    std::uint64_t seconds = validBefore_.unsignedValue();
    // The largest number of seconds that can be multiplied by 1000 without overflow:
    // 9223372036854775. A value of 1700000000 gives 1700000000000, and anything above the limit
    // gives the largest int64. The comparison is made unsigned, before the cast, so huge values
    // cannot turn negative.
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    if (seconds > limit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(seconds) * 1000;
}

std::chrono::system_clock::time_point OpenSshCertificate::getValidBefore() const {
    std::int64_t ms = getValidBeforeMillis();
    using Duration = std::chrono::system_clock::duration;
    // system_clock counts finer than milliseconds; clamp so the conversion cannot overflow.
    constexpr std::int64_t maxMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    // With a clock that counts nanoseconds maxMs is 9223372036854, so a "forever" certificate ends
    // up here as the largest time point.
    if (ms >= maxMs) return std::chrono::system_clock::time_point::max();
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms)));
}

}  // namespace quorlin::common
