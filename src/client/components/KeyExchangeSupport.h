// What the client's key-exchange methods share besides their base class: the message that carries
// one value (an mpint or a string), the provider's names, and one side of a provider key
// agreement (finite-field or elliptic-curve Diffie-Hellman) whose private half is wiped as soon as
// it has served.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/SshMessage.h"
#include "common/util/BigInteger.h"
#include "common/util/OpenSsl.h"
#include "common/util/SecretBytes.h"

namespace quorlin::client {

// A key-exchange message of one field: the message number, then a uint32 length and the bytes
// (a string, or an mpint when the bytes are a two's-complement value). Logs the line at DEBUG once
// sent, when one is given.
class SingleValueMessage : public common::SshMessage {
public:
    SingleValueMessage(int messageId, std::vector<std::uint8_t> value, const char* sentLine = nullptr)
        : messageId_(messageId), value_(std::move(value)), sentLine_(sentLine) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override;
    void messageSent(std::int64_t sequenceNo) override;

private:
    const int messageId_;
    const std::vector<std::uint8_t> value_;
    const char* const sentLine_;
};

// Refuses a Diffie-Hellman value outside 1 < v < p - 1 (name "f" or "k"): SshException "Key
// exchange detected invalid <name> value <hex>", reason 3.
void checkDhValue(const common::BigInteger& value, const common::BigInteger& p, const char* name);

namespace vaskkex {

// The name of the provider that serves a key agreement ("DH", "ECDH") together with the key type
// it works on ("DH", "EC"); NoSuchAlgorithmException when either is missing.
std::string keyAgreementProvider(const char* agreement, const char* keyType);

// Finite-field Diffie-Hellman keys of the provider. privateBits 0 leaves the private-value length
// to the provider (for the built-in groups it takes twice the group's security strength).
common::EvpPkeyPtr dhKeyPair(const common::BigInteger& p, const common::BigInteger& g, int privateBits = 0);
common::EvpPkeyPtr dhPublicKey(const common::BigInteger& p, const common::BigInteger& g, const common::BigInteger& y);
common::BigInteger dhPublicValue(const EVP_PKEY* key);
// The elliptic-curve key pair on a provider group ("prime256v1", "secp384r1", "secp521r1").
common::EvpPkeyPtr ecKeyPair(const std::string& group);

// One side of a key agreement: the own key pair, ready to agree with one peer key.
class KeyAgreement {
public:
    KeyAgreement() = default;
    // Initialises the agreement with the key pair's private half.
    explicit KeyAgreement(common::EvpPkeyPtr ownKey);

    bool ready() const { return key_ != nullptr; }
    EVP_PKEY* key() const { return key_.get(); }
    // The shared secret as the provider gives it (unsigned big-endian). The peer key is not
    // validated here: the methods check the peer's value first. The own key is dropped (and its
    // private half wiped) afterwards, whatever the outcome.
    common::SecretBytes agree(EVP_PKEY* peer);
    void wipe() noexcept;

private:
    common::EvpPkeyPtr key_;
    common::EvpPkeyCtxPtr context_;
};

}  // namespace vaskkex
}  // namespace quorlin::client
