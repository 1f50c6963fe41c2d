/*
 * Runs the client half of an X25519 key exchange in two steps. init() makes a fresh key pair and
 * posts the public value; processMessage() takes the server's reply, derives the shared secret,
 * hashes the exchange and has the port send the new keys. The private key stays in privateKey_
 * between the two calls and is wiped by the second, so a reply can only be handled after an init()
 * of its own. Both public values stay in members because the exchange hash covers them.
 */
#include "client/components/Curve25519SHA256Client.h"

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/vask/Curve25519.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/Payload.h"

namespace quorlin::client {

using common::Log;

namespace {
// SSH_MSG_KEX_ECDH_INIT with the client's public value.
class KexEcdhInitMessage : public common::SshMessage {
public:
    explicit KexEcdhInitMessage(const std::array<std::uint8_t, 32>& value) : value_(value) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(static_cast<std::uint8_t>(ssh::SshMessages::SSH_MSG_KEX_ECDH_INIT));
        // Goes out as an SSH string, the length before the value: 1 type byte, 4 length bytes and
        // 32 value bytes make a payload of 37 bytes.
        ssh::payload::putString(buffer, value_);
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_KEX_ECDH_INIT");
    }

private:
    // A copy, so that the message does not depend on the exchange object when it is written out
    // later.
    const std::array<std::uint8_t, 32> value_;
};
}  // namespace

Curve25519SHA256Client::~Curve25519SHA256Client() = default;

void Curve25519SHA256Client::initCrypto() {
    privateKey_ = common::SecretBytes(common::Curve25519::KEY_SIZE);
    // The random bytes must be in place before keygen(), which derives publicValue_ from them.
    common::VaskComponentManager::getSecureRandom().nextBytes(privateKey_.span());
    common::Curve25519::keygen(publicValue_, {}, privateKey_.span());
}

void Curve25519SHA256Client::init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
                                  std::span<const std::uint8_t> clientKexInit,
                                  std::span<const std::uint8_t> serverKexInit, bool, bool) {
    start(port, clientId, serverId, clientKexInit, serverKexInit);
    try {
        initCrypto();
        port.postKeyExchangeMessage(std::make_shared<KexEcdhInitMessage>(publicValue_));
    } catch (const common::SshException& e) {
        // Callers see two types: an SshException from key generation or posting is wrapped in an
        // SshIOException, and everything else becomes an SshException with KEY_EXCHANGE_FAILED.
        throw common::SshIOException(e);
    } catch (...) {
        throw common::SshException(std::current_exception(), common::SshException::KEY_EXCHANGE_FAILED);
    }
}

bool Curve25519SHA256Client::processMessage(std::span<const std::uint8_t> payload) {
    // False means the message is not for this exchange, and no state has changed. The empty check
    // comes first because payload[0] needs at least one byte.
    if (payload.empty() || payload[0] != ssh::SshMessages::SSH_MSG_KEX_ECDH_REPLY) return false;
    // Set only when the server's value itself is unacceptable. Those two cases also end the
    // connection through the port; other failures, such as a truncated reply, are only raised.
    bool refused = false;
    try {
        common::ByteArrayReader reader(payload);
        reader.skip(1);
        hostKey_ = reader.readBinaryString();
        serverValue_ = reader.readBinaryString();
        signature_ = reader.readBinaryString();
        // Q_S is exactly one u-coordinate (RFC 8731 section 3); anything longer would enter H
        // with bytes that the shared secret never saw.
        if (serverValue_.size() != common::Curve25519::KEY_SIZE) {
            refused = true;
            throw common::SshException("The server's public value has " + std::to_string(serverValue_.size()) +
                                           " bytes instead of 32",
                                       common::SshException::KEY_EXCHANGE_FAILED);
        }
        common::SecretBytes shared(common::Curve25519::KEY_SIZE);
        common::Curve25519::core(shared.span(), {}, privateKey_.span(), std::span<const std::uint8_t>(serverValue_));
        // The ephemeral key has served its purpose.
        privateKey_.wipe();
        // A point of small order gives the all-zero value (RFC 7748 section 6.1): refuse it.
        if (common::Curve25519::isAllZero(shared.span())) {
            refused = true;
            throw common::SshException(std::string("The server's public value gives an all-zero shared secret"),
                                       common::SshException::KEY_EXCHANGE_FAILED);
        }
        // The order matters: the hash takes secret_ as its last input, and the new keys may only
        // be announced once both secret and hash exist.
        setSecretFromUnsigned(shared.span());
        calculateExchangeHash();
        port_->sendNewKeys();
    } catch (...) {
        auto e = std::current_exception();
        Log::error("Key exchange failed", e);
        // Covers failures before the agreement, such as a public value of 31 bytes, where the wipe
        // above was not reached.
        privateKey_.wipe();
        if (refused && port_)
            port_->failKeyExchange(ssh::DisconnectReasons::KEY_EXCHANGE_FAILED, std::string("Key exchange failed"));
        // The caller gets INTERNAL_ERROR for each failure here; the specific reason is only in the
        // nested exception.
        throw common::SshException(std::string("Failed to process key exchange"), common::SshException::INTERNAL_ERROR, e);
    }
    return true;
}

void Curve25519SHA256Client::calculateExchangeHash() {
    // The server hashes the same values in the same order, so swapping two of them would give
    // another H and its signature would no longer match.
    calculateExchangeHashOver({publicValue_, serverValue_, secret_.span()});
}

void Curve25519SHA256Client::test() {
    try {
        initCrypto();
        // Only key generation is tested, with no peer value, so the private key is dropped at
        // once.
        privateKey_.wipe();
    } catch (...) {
        auto e = std::current_exception();
        throw common::IllegalStateException(common::errorMessage(e), e);
    }
}

}  // namespace quorlin::client
