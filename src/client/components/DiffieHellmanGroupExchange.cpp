/*
 * Runs the client side of an exchange whose group the server picks, as two answers to incoming
 * messages. init() posts a size request, which is computed and recorded in request_ when it is
 * written. The group message then sets p_, g_ and e_ and starts the proof of the prime in the
 * background, and the reply message waits for that proof, derives K and H and sends the new keys.
 * The private exponent lives either in x_ or in agreement_, and usedOwnArithmetic_ carries that
 * choice from the group to the reply. request_ holds atomics because the writing side fills it
 * while the processing side reads it.
 */
#include "client/components/DiffieHellmanGroupExchange.h"

#include <openssl/bn.h>

#include <algorithm>
#include <array>

#include "client/components/DhPrimeSizeProbe.h"
#include "client/components/SafePrimeProof.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Exceptions.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/Payload.h"

namespace quorlin::client {

using common::BigInteger;
using common::Log;

namespace {
// In order of use, 34 goes out first, 31 brings the group, 32 carries e and 33 brings the host
// key, f and the signature.
constexpr int SSH_MSG_KEX_DH_GEX_GROUP = 31;
constexpr int SSH_MSG_KEX_DH_GEX_INIT = 32;
constexpr int SSH_MSG_KEX_DH_GEX_REPLY = 33;
constexpr int SSH_MSG_KEY_DH_GEX_REQUEST = 34;
// Applied twice: as the floor of the requested minimum and again to the prime received. If the
// provider serves at most 512 bits, the request becomes 512/512/512, and exchangeGroup() then
// refuses every prime, since it wants at least 1024 bits and at most 512.
constexpr int kMinimumPrimeBits = 1024;
// Tries at an e inside the allowed range before the exchange is failed.
constexpr int kAttempts = 3;
// The provider's private exponent: twice the 256-bit strength of the strongest ciphers, as
// OpenSSH's client takes it (the provider would take all of p's bits for a prime it does not
// know, at many times the cost on the large groups).
constexpr int kPrivateBits = 512;


// The property is read on each call, so the answer can change during an exchange; processReply()
// therefore relies on usedOwnArithmetic_ and does not ask again.
bool bypassProvider() {
    return common::text::toLowerAscii(common::SystemProperties::get("mirvane.dhBypassVask", "false")) == "true";
}

// Hands bits back unchanged, so that the value logged is also the value recorded.
std::uint32_t maybeLog(const char* label, std::uint32_t bits) {
    if (Log::isDebugEnabled()) Log::debug("{} size is {}", label, bits);
    return bits;
}

// base^exponent mod modulus in constant time, for a secret exponent.
BigInteger modPowSecret(const BigInteger& base, const BigInteger& exponent, const BigInteger& modulus) {
    common::BnCtxPtr ctx(BN_CTX_new());
    common::BignumPtr result(BN_new());
    // The Montgomery method needs an odd modulus; OpenSSL returns 0 for an even one, which ends in
    // the exception below like a failed allocation.
    if (!ctx || !result ||
        !BN_mod_exp_mont_consttime(result.get(), base.get(), exponent.get(), modulus.get(), ctx.get(), nullptr))
        throw common::ArithmeticException(std::string("Modular exponentiation failed"));
    // release() gives up the smart pointer's hold, so the number is not freed twice.
    return BigInteger::adopt(result.release());
}

// 1 < v < p - 1: the values the peer must see (and the generators it may send). 1 and p - 1 span
// the subgroup of order 2, where K could be only 1 or p - 1 and anyone on the path would know it.
bool inRange(const BigInteger& v, const BigInteger& p) {
    // Both bounds are exclusive: for p = 23 the values 2 to 21 pass, while 0, 1, 22 and 23 fail.
    return v > BigInteger::one() && v < p.subtract(BigInteger::one());
}

}  // namespace

// Puts off the choice of sizes until the transport writes the message, and stores the same numbers
// in the shared record. The size check on the server's prime and the exchange hash both read that
// record, so they agree with what was sent even if the settings change later.
class DiffieHellmanGroupExchange::GexRequestMessage : public common::SshMessage {
public:
    GexRequestMessage(const ssh::KeyExchangePort& port, std::shared_ptr<RecordedRequest> record, int supportedBits)
        : port_(port), record_(std::move(record)), supportedBits_(supportedBits) {}

    // The settings are read when the message is written.
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        // One call yields all three sizes, so they come from a single reading of the settings and
        // keep min <= n <= max.
        const Request r = requestSizes(supportedBits_, port_.getDhGroupExchangeSizes());
        buffer.put(static_cast<std::uint8_t>(SSH_MSG_KEY_DH_GEX_REQUEST));
        record_->min = maybeLog("Minimum DH prime", r.min);
        ssh::payload::putUint32(buffer, r.min);
        record_->n = maybeLog("Preferred DH prime", r.n);
        ssh::payload::putUint32(buffer, r.n);
        record_->max = maybeLog("Maximum DH prime", r.max);
        ssh::payload::putUint32(buffer, r.max);
        return true;
    }
    void messageSent(std::int64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_KEY_DH_GEX_REQUEST");
    }

private:
    // Held by reference: the port must outlive the queued message.
    const ssh::KeyExchangePort& port_;
    const std::shared_ptr<RecordedRequest> record_;
    const int supportedBits_;
};

DiffieHellmanGroupExchange::~DiffieHellmanGroupExchange() = default;

// With 8192 supported bits and settings 2048/4096/16384 the request is 2048/4096/8192. With
// settings 3072/2048/2048 the maximum is raised to the minimum and n is pulled up, giving
// 3072/3072/3072.
DiffieHellmanGroupExchange::Request DiffieHellmanGroupExchange::requestSizes(int supportedBits,
                                                                             const ssh::DhGroupExchangeSizes& settings) {
    // A negative bit count becomes 0, which makes all three sizes 0 and keeps the casts to
    // unsigned from wrapping.
    const std::int64_t cap = std::max(supportedBits, 0);
    const std::int64_t min = std::min<std::int64_t>(cap, std::max<std::int64_t>(kMinimumPrimeBits, settings.min));
    const std::int64_t max = std::max(min, std::min<std::int64_t>(cap, settings.max));
    // std::clamp is undefined when its lower bound exceeds its upper one; the line before rules
    // that out.
    const std::int64_t n = std::clamp<std::int64_t>(settings.preferred, min, max);
    return {static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(max)};
}

bool DiffieHellmanGroupExchange::isSafePrime(const BigInteger& p) { return SafePrimeProof::start(p)->result(); }

// Looks up the provider's name and makes no key pair, since p and g are unknown until the server
// sends them.
void DiffieHellmanGroupExchange::initCrypto() { provider_ = vaskkex::keyAgreementProvider("DH", "DH"); }

void DiffieHellmanGroupExchange::init(ssh::KeyExchangePort& port, const std::string& clientId,
                                      const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
                                      std::span<const std::uint8_t> serverKexInit, bool, bool) {
    start(port, clientId, serverId, clientKexInit, serverKexInit);
    try {
        initCrypto();
    } catch (const common::NoSuchAlgorithmException&) {
        throw common::SshIOException(common::SshException(std::string("Vask does not support Diffie Hellman key exchange"),
                                                          common::SshException::JCE_ERROR));
    }
    // The thresholds are verified before the largest size is read, because that size caps the
    // request posted next.
    auto& probe = DhPrimeSizeProbe::processProbe();
    probe.verifyDHPrimeThresholds();
    port.postKeyExchangeMessage(std::make_shared<GexRequestMessage>(port, request_, probe.maxSupportedPrimeBits()));
}

bool DiffieHellmanGroupExchange::processMessage(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    if (exchangeGroup(reader)) return true;
    // exchangeGroup() has already consumed the message number, so the reader goes back to the
    // start to test it again.
    reader.reset();
    if (reader.read() != SSH_MSG_KEX_DH_GEX_REPLY) return false;
    try {
        processReply(reader);
    } catch (...) {
        // Any failure drops both forms of the private key. The caller sees INTERNAL_ERROR whatever
        // the reason, with the first exception as its cause.
        agreement_.wipe();
        x_ = BigInteger();
        throw common::SshException(std::string("Failed to read SSH_MSG_KEXDH_REPLY from message buffer"),
                                   common::SshException::INTERNAL_ERROR, std::current_exception());
    }
    return true;
}

bool DiffieHellmanGroupExchange::exchangeGroup(common::ByteArrayReader& reader) {
    if (reader.read() != SSH_MSG_KEX_DH_GEX_GROUP) return false;
    // One group per exchange (RFC 4419): a server that sent more would have the client prove and
    // compute for each.
    if (proof_)
        throw common::SshException(std::string("SSH_MSG_KEX_DH_GEX_GROUP arrived a second time"),
                                   common::SshException::PROTOCOL_VIOLATION);
    p_ = reader.readBigInteger();
    g_ = reader.readBigInteger();
    const int bits = p_.bitLength();
    if (Log::isDebugEnabled()) Log::debug("Received {} bit DH prime with group {}", bits, g_.toString(16));
    const auto min = static_cast<std::int64_t>(request_->min.load());
    const auto max = static_cast<std::int64_t>(request_->max.load());
    // A prime of exactly max bits passes. Until the request is written max is 0, so a group that
    // comes too early is refused here.
    if (bits > max)
        throw common::SshException(common::text::format("Server sent a prime larger than our configuration can handle! p=%d, max=%d",
                                                        bits, static_cast<int>(max)),
                                   common::SshException::INTERNAL_ERROR);
    if (g_ <= BigInteger::one())
        throw common::SshException("Invalid DH g value [" + g_.toString(16) + "]", common::SshException::PROTOCOL_VIOLATION);
    // The fixed floor counts even when the recorded minimum was capped below it.
    if (bits < std::max<std::int64_t>(kMinimumPrimeBits, min))
        throw common::SshException("Minimum DH p value not provided [" + std::to_string(bits) + "]",
                                   common::SshException::PROTOCOL_VIOLATION);
    // The proof of a prime not seen before runs while e goes out and the reply comes back; K is
    // taken only once it holds.
    proof_ = SafePrimeProof::start(p_);
    // Known bad primes stop here, before a key pair is made; for others the verdict is awaited in
    // processReply().
    if (proof_->refusedAtOnce()) refuseGroup();
    // g = p - 1 generates the subgroup {1, p - 1}, and g >= p is no residue at all.
    if (!inRange(g_, p_))
        throw common::SshException("Invalid DH g value [" + g_.toString(16) + "]", common::SshException::PROTOCOL_VIOLATION);
    try {
        if (ownArithmetic())
            calculateE();
        else
            calculateEwithVask();
    } catch (...) {
        // No half-made key is left behind. An error from failToGenerateE() also arrives here and
        // leaves as JCE_ERROR.
        agreement_.wipe();
        x_ = BigInteger();
        throw common::SshException(std::string("Failed to generate DH value"), common::SshException::JCE_ERROR);
    }
    port_->postKeyExchangeMessage(
        std::make_shared<SingleValueMessage>(SSH_MSG_KEX_DH_GEX_INIT, e_.toTwosComplement(), "Sent SSH_MSG_KEXDH_INIT"));
    return true;
}

// A 2048-bit prime goes to the provider; a 2047-bit one leaves a remainder of 63 and is handled
// here.
bool DiffieHellmanGroupExchange::ownArithmetic() const { return bypassProvider() || p_.bitLength() % 64 != 0; }

void DiffieHellmanGroupExchange::calculateE() {
    if (Log::isDebugEnabled()) {
        if (bypassProvider())
            Log::debug("Performing DH e parameter calculation manually because it has been forced by system configuration");
        else
            Log::debug("Performing DH e parameter calculation manually because P bit length is not multiple of 64 [{}]",
                       p_.bitLength());
    }
    agreement_.wipe();
    usedOwnArithmetic_ = true;
    // The bit length of q = (p - 1) / 2: a 2048-bit p gives 2047.
    const int bits = p_.subtract(BigInteger::one()).shiftRight(1).bitLength();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        common::SecretBytes random(static_cast<std::size_t>((bits + 7) / 8));
        common::VaskComponentManager::getSecureRandom().nextBytes(random.span());
        // Trims the top byte to the wanted length: 2047 bits take 256 bytes and the mask 0x7f.
        // With a multiple of 8 the shift would be 8 and clear the whole byte, hence the condition.
        if (bits % 8 != 0) random.data()[0] &= static_cast<std::uint8_t>(0xff >> (8 - bits % 8));
        x_ = BigInteger::fromUnsigned(random.span());
        e_ = modPowSecret(g_, x_, p_);
        // An unlucky exponent is drawn again; x = 0, for one, gives e = 1.
        if (inRange(e_, p_)) return;
    }
    failToGenerateE();
}

void DiffieHellmanGroupExchange::calculateEwithVask() {
    x_ = BigInteger();
    usedOwnArithmetic_ = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Each try replaces the previous key pair. The bit length of p minus 1 takes over from 512
        // only for primes of 512 bits or fewer.
        agreement_ = vaskkex::KeyAgreement(vaskkex::dhKeyPair(p_, g_, std::min(kPrivateBits, p_.bitLength() - 1)));
        e_ = vaskkex::dhPublicValue(agreement_.key());
        if (inRange(e_, p_)) return;
    }
    failToGenerateE();
}

void DiffieHellmanGroupExchange::refuseGroup() {
    throw common::SshException(std::string("The server's DH prime is not a safe prime"),
                               common::SshException::PROTOCOL_VIOLATION);
}

void DiffieHellmanGroupExchange::failToGenerateE() {
    // The port is told first, because the exception thrown next is replaced in exchangeGroup().
    port_->failKeyExchange(ssh::DisconnectReasons::KEY_EXCHANGE_FAILED, std::string("Failed to generate key exchange value"));
    throw common::SshException(std::string("Key exchange failed to generate e value"), common::SshException::INTERNAL_ERROR);
}

void DiffieHellmanGroupExchange::processReply(common::ByteArrayReader& reader) {
    hostKey_ = reader.readBinaryString();
    f_ = reader.readBigInteger();
    signature_ = reader.readBinaryString();
    if (Log::isTraceEnabled()) {
        Log::trace("P: " + p_.toString(16));
        Log::trace("G: " + g_.toString(16));
        Log::trace("F: " + f_.toString(16));
        Log::trace("E: " + e_.toString(16));
    }
    // Without a group there is no proof to wait for and no private key to use.
    if (e_.isZero() || !proof_)
        throw common::IllegalStateException(std::string("SSH_MSG_KEX_DH_GEX_REPLY arrived before a group was agreed"));
    // Comes before the private key meets f, so no K is computed on an unproven prime.
    if (!proof_->result()) refuseGroup();
    if (Log::isDebugEnabled()) Log::debug("Verifying server DH parameters");
    checkDhValue(f_, p_, "f");
    if (Log::isDebugEnabled()) Log::debug("Verified DH parameters. Performing DH calculations");
    if (usedOwnArithmetic_) {
        setSecretFromUnsigned(common::SecretBytes(modPowSecret(f_, x_, p_).toUnsigned()).span());
        // The exponent has served its purpose once K exists.
        x_ = BigInteger();
    } else {
        auto peer = vaskkex::dhPublicKey(p_, g_, f_);
        setSecretFromUnsigned(agreement_.agree(peer.get()).span());
    }
    if (Log::isDebugEnabled()) Log::debug("Verifying calculated DH parameters");
    checkDhValue(BigInteger::fromUnsigned(secret_.span()), p_, "k");
    if (Log::isDebugEnabled()) Log::debug("Calculating exchange hash");
    // Needs secret_, hostKey_ and f_ in place, and must precede sendNewKeys().
    calculateExchangeHash();
    if (Log::isDebugEnabled()) Log::debug("Completed key exchange calculations");
    port_->sendNewKeys();
}

void DiffieHellmanGroupExchange::calculateExchangeHash() {
    auto digest = newDigest();
    putIdentificationsAndHostKey(*digest);
    // The order of the fields is fixed by the protocol; a change gives an H that differs from the
    // server's. The sizes are those recorded at writing, not the current settings.
    digest->putInt(static_cast<std::int32_t>(request_->min.load()));
    digest->putInt(static_cast<std::int32_t>(request_->n.load()));
    digest->putInt(static_cast<std::int32_t>(request_->max.load()));
    digest->putBigInteger(p_);
    digest->putBigInteger(g_);
    digest->putBigInteger(e_);
    digest->putBigInteger(f_);
    putByteString(*digest, secret_.span());
    setExchangeHash(digest->doFinal());
}

// Checks the provider lookup alone, as there is no group to try before a server sends one. Every
// failure becomes an IOException that keeps its cause.
void DiffieHellmanGroupExchange::test() {
    try {
        initCrypto();
    } catch (...) {
        auto e = std::current_exception();
        throw common::IOException(common::errorMessage(e), e);
    }
}

}  // namespace quorlin::client
