/*
 * Runs the client's side of an RSA key exchange as a reaction to two server messages. init() keeps
 * the inputs and checks that the algorithms exist; the first message then brings the transient
 * key, under which a fresh secret is encrypted and posted, and the second brings the signature,
 * after which H is computed and the new keys are announced. encryptedSecret_ links the two steps:
 * while it is empty, the second message is refused.
 */
#include "client/components/RsaKeyExchange.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include "client/components/KeyExchangeSupport.h"
#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/SshRsaPublicKey.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Exceptions.h"
#include "common/util/OpenSsl.h"
#include "ssh/SshMessages.h"

namespace quorlin::client {

using common::Log;

namespace {
// SSH leaves the numbers 30 to 49 to the key-exchange method in use, so these mean something only
// while this one runs.
constexpr int SSH_MSG_KEXRSA_PUBKEY = 30;
constexpr int SSH_MSG_KEXRSA_SECRET = 31;
constexpr int SSH_MSG_KEXRSA_DONE = 32;

using EvpAsymCipherPtr = common::OpenSslPtr<EVP_ASYM_CIPHER, &EVP_ASYM_CIPHER_free>;

// RSAES-OAEP of the plaintext under the key, with the digest for OAEP and MGF1.
std::vector<std::uint8_t> oaepEncrypt(EVP_PKEY* key, const char* digest, std::span<const std::uint8_t> plaintext) {
    common::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t length = 0;
    // The padding mode must be set before the OAEP digests, which OpenSSL accepts only in that
    // mode. The last call has no output buffer and just asks for the size.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), digest, nullptr) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), digest, nullptr) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plaintext.data(), plaintext.size()) <= 0)
        throw common::InvalidKeyException("Cannot encrypt with RSA-OAEP: " + common::vask::lastError());
    std::vector<std::uint8_t> out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plaintext.data(), plaintext.size()) <= 0)
        throw common::GeneralSecurityException("RSA-OAEP encryption failed: " + common::vask::lastError());
    out.resize(length);
    return out;
}
// The server chooses the transient key, so it can choose one under which encryption hides nothing:
// with e = 1 the "ciphertext" is the padded secret itself, readable by anyone on the path. An RSA
// public exponent is odd, at least 3 and below the modulus.
void requireUsableExponent(const common::SshRsaPublicKey& key) {
    const auto e = key.getPublicExponent();
    const auto n = key.getModulus();
    // 65537 passes; 1, 2 and n itself are refused. An even exponent has no inverse modulo the even
    // (p - 1)(q - 1), so the server could not decrypt.
    if (!e.testBit(0) || e < common::BigInteger(3) || e >= n)
        throw common::InvalidKeyException("The transient key's public exponent is not an odd number from 3 to below "
                                          "its modulus");
}
}  // namespace

RsaKeyExchange::RsaKeyExchange(std::string name, std::string hash, const char* oaepDigest, std::size_t secretLength,
                               common::SecurityLevel level, std::int32_t priority)
    : SshKeyExchangeClient(std::move(hash), level, priority),
      name_(std::move(name)),
      oaepDigest_(oaepDigest),
      secretLength_(secretLength) {}

RsaKeyExchange::~RsaKeyExchange() = default;

void RsaKeyExchange::initCrypto() {
    // The fetched cipher and digest are released on return: they only show that both exist and
    // name the provider. oaepEncrypt makes its own context for each encryption.
    EvpAsymCipherPtr cipher(EVP_ASYM_CIPHER_fetch(nullptr, "RSA", nullptr));
    common::EvpMdPtr digest(EVP_MD_fetch(nullptr, oaepDigest_, nullptr));
    if (!cipher || !digest) {
        ERR_clear_error();
        throw common::NoSuchAlgorithmException(std::string("Cannot find any provider supporting RSA/None/OAEPWith") +
                                               oaepDigest_ + "AndMGF1Padding");
    }
    provider_ = OSSL_PROVIDER_get0_name(EVP_ASYM_CIPHER_get0_provider(cipher.get()));
}

void RsaKeyExchange::init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
                          std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
                          bool, bool) {
    // Stays outside the try block, so its exceptions pass unchanged; only a missing algorithm is
    // wrapped as JCE_ERROR.
    start(port, clientId, serverId, clientKexInit, serverKexInit);
    try {
        initCrypto();
    } catch (...) {
        throw common::SshException(std::current_exception(), common::SshException::JCE_ERROR);
    }
}

bool RsaKeyExchange::processMessage(std::span<const std::uint8_t> payload) {
    // An empty payload becomes id 0 and ends in the default branch. The cast is signed, so a
    // message number of 200 is reported as -56.
    const int messageId = payload.empty() ? 0 : static_cast<std::int8_t>(payload[0]);
    switch (messageId) {
        case SSH_MSG_KEXRSA_PUBKEY:
            processPublicKey(payload);
            return true;
        case SSH_MSG_KEXRSA_DONE:
            if (encryptedSecret_.empty()) fail("SSH_MSG_KEXRSA_DONE arrived before SSH_MSG_KEXRSA_PUBKEY");
            processDone(payload);
            return true;
        default:
            fail("Key exchange failed [id=" + std::to_string(messageId) + "]");
    }
}

void RsaKeyExchange::fail(const std::string& message) {
    // The port gets a fixed text; the detail travels only in the exception.
    port_->failKeyExchange(ssh::DisconnectReasons::KEY_EXCHANGE_FAILED, std::string("Key exchange failed"));
    throw common::SshException(message, common::SshException::INTERNAL_ERROR);
}

void RsaKeyExchange::processPublicKey(std::span<const std::uint8_t> payload) {
    try {
        common::ByteArrayReader reader(payload);
        reader.skip(1);
        hostKey_ = reader.readBinaryString();
        // Kept as the bytes received, because H covers exactly these and not a new encoding of the
        // decoded key.
        transientKey_ = reader.readBinaryString();
        auto key = common::SshPublicKeyFileFactory::decodeSSH2PublicKey(transientKey_);
        // The blob names its own key type, so it may decode to something other than RSA.
        auto* rsa = dynamic_cast<common::SshRsaPublicKey*>(key.get());
        if (!rsa)
            throw common::InvalidKeyException("The transient key is a " + key->getAlgorithm() + " key, not an RSA key");
        requireUsableExponent(*rsa);
        // The top bit is cleared, so K is never negative; K and the plaintext carry its mpint form.
        common::SecretBytes drawn(secretLength_);
        common::VaskComponentManager::getSecureRandom().nextBytes(drawn.span());
        drawn.data()[0] &= 0x7f;
        setSecretFromUnsigned(drawn.span());
        // The length comes from secret_, as the mpint form is shorter than secretLength_ when the
        // drawn bytes start with zeros. At most this gives 4 + 80 = 84 or 4 + 185 = 189 bytes,
        // within the OAEP limits of 86 for a 1024-bit key with SHA-1 and 190 for a 2048-bit key
        // with SHA-256.
        common::SecretBytes plaintext(4 + secret_.size());
        const auto length = static_cast<std::uint32_t>(secret_.size());
        // Big-endian, as SSH writes a uint32: 185 becomes 00 00 00 b9.
        for (int i = 0; i < 4; ++i) plaintext.data()[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        std::copy(secret_.span().begin(), secret_.span().end(), plaintext.data() + 4);
        // Kept in the member because H covers the ciphertext too; the message below carries its
        // own copy.
        encryptedSecret_ = oaepEncrypt(key->getVaskPublicKey(), oaepDigest_, plaintext.span());
        if (Log::isDebugEnabled()) Log::debug("Sending SSH_MSG_KEXRSA_SECRET");
        port_->postKeyExchangeMessage(std::make_shared<SingleValueMessage>(SSH_MSG_KEXRSA_SECRET, encryptedSecret_));
    } catch (...) {
        // Leaves no K behind after a failure, and the emptied ciphertext makes processMessage
        // refuse a later SSH_MSG_KEXRSA_DONE.
        secret_.wipe();
        encryptedSecret_.clear();
        throw common::SshException(std::string("Failed to write SSH_MSG_KEXRSA_SECRET to message buffer"),
                                   common::SshException::INTERNAL_ERROR);
    }
}

void RsaKeyExchange::processDone(std::span<const std::uint8_t> payload) {
    if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_KEXRSA_DONE");
    try {
        common::ByteArrayReader reader(payload);
        reader.skip(1);
        signature_ = reader.readBinaryString();
    } catch (const common::IOException&) {
        // Logged here because the exception thrown next does not carry the cause.
        Log::error("Key exchange failed", std::current_exception());
        throw common::SshException(std::string("Failed to read SSH_MSG_KEXRSA_DONE"), common::SshException::INTERNAL_ERROR);
    }
    // H must exist before the switch to new keys, since SSH derives them from K and H.
    calculateExchangeHash();
    port_->sendNewKeys();
}

void RsaKeyExchange::calculateExchangeHash() {
    // These are the fields peculiar to this method, in the order the server hashes them too.
    // processPublicKey must have filled all three.
    calculateExchangeHashOver({transientKey_, encryptedSecret_, secret_.span()});
}

void RsaKeyExchange::test() {
    try {
        // Nothing is encrypted here: the test passes when the hash, the RSA cipher and the OAEP
        // digest can all be had.
        newDigest();
        initCrypto();
    } catch (...) {
        auto e = std::current_exception();
        throw common::IllegalStateException(common::errorMessage(e), e);
    }
}

}  // namespace quorlin::client
