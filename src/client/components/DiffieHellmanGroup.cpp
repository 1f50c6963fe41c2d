/*
 * Performs the client half of a finite-field Diffie-Hellman exchange with the prime p_ and
 * generator 2. init() makes the key pair and sends e; processMessage() reads the server's host
 * key, f and signature, computes the secret, hashes the exchange and has the port send the new
 * keys. The private value waits in agreement_ between the two calls. test() leaves agreement_
 * alone and asks the process-wide trials about the prime instead.
 */
#include "client/components/DiffieHellmanGroup.h"

#include "client/components/DhPrimeSizeProbe.h"
#include "common/logger/Log.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Utils.h"

namespace quorlin::client {

using common::Log;

namespace {
// SSH leaves the numbers from 30 to 49 to the key exchange method in use, so the ECDH exchange
// uses the same two with different contents.
constexpr int SSH_MSG_KEXDH_INIT = 30;
constexpr int SSH_MSG_KEXDH_REPLY = 31;
const common::BigInteger& generator() {
    static const common::BigInteger two(2);
    return two;
}
}  // namespace

DiffieHellmanGroup::~DiffieHellmanGroup() = default;

void DiffieHellmanGroup::initCrypto() {
    provider_ = vaskkex::keyAgreementProvider("DH", "DH");
    agreement_ = vaskkex::KeyAgreement(vaskkex::dhKeyPair(p_, generator()));
}

void DiffieHellmanGroup::init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
                              std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
                              bool, bool) {
    start(port, clientId, serverId, clientKexInit, serverKexInit);
    try {
        initCrypto();
        e_ = vaskkex::dhPublicValue(agreement_.key());
    } catch (...) {
        agreement_.wipe();
        // Only the text of the cause is passed on, or "null" when it has none.
        throw common::IOException("Failed to generate DH value: " +
                                  common::errorMessage(std::current_exception()).value_or("null"));
    }
    // Outside the try block, so a failure to post is not reported as a failed key generation. The
    // two's complement form puts a zero byte before a value whose top bit is set: 0xFF goes out as
    // 00 FF, which would otherwise read as negative.
    port.postKeyExchangeMessage(
        std::make_shared<SingleValueMessage>(SSH_MSG_KEXDH_INIT, e_.toTwosComplement(), "Sent SSH_MSG_KEXDH_INIT"));
}

bool DiffieHellmanGroup::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != SSH_MSG_KEXDH_REPLY) return false;
    try {
        common::ByteArrayReader reader(payload);
        reader.skip(1);
        hostKey_ = reader.readBinaryString();
        f_ = reader.readBigInteger();
        signature_ = reader.readBinaryString();
        if (Log::isDebugEnabled()) {
            Log::debug("Host key: {}", common::SshKeyUtils::getFormattedKey(
                                            *common::SshPublicKeyFileFactory::decodeSSH2PublicKey(hostKey_), ""));
            Log::debug("Signature: {}", common::Utils::bytesToHex(signature_));
        }
        // The provider would refuse f = 1 or p - 1 too; the check names the value.
        checkDhValue(f_, p_, "f");
        auto peer = vaskkex::dhPublicKey(p_, generator(), f_);
        setSecretFromUnsigned(agreement_.agree(peer.get()).span());
        // The secret has to pass the same check as f. With p = 23, f = 22 would give k = 22^x mod
        // 23, which is 1 or 22 whatever x is.
        checkDhValue(common::BigInteger::fromUnsigned(secret_.span()), p_, "k");
        calculateExchangeHash();
        port_->sendNewKeys();
    } catch (...) {
        // Reached by failures after the parsing too, such as an f out of range, although the
        // message speaks of reading; the nested exception has the actual cause.
        agreement_.wipe();
        throw common::SshException(std::string("Failed to read SSH_MSG_KEXDH_REPLY from message buffer"),
                                   common::SshException::INTERNAL_ERROR, std::current_exception());
    }
    return true;
}

void DiffieHellmanGroup::test() {
    try {
        provider_ = vaskkex::keyAgreementProvider("DH", "DH");
        // The key pair and agreement of the crypto set-up, made once per group and process: the
        // two group-14 methods share one, and the group exchange's prime-size probe takes the
        // outcome instead of making its own.
        DhGroupTrials::processTrials().check(p_);
    } catch (...) {
        auto e = std::current_exception();
        // A failed trial is remembered, so each later test of this group raises the same failure
        // again, wrapped in a new IOException.
        throw common::IOException(common::errorMessage(e), e);
    }
}

}  // namespace quorlin::client
