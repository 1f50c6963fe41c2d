/*
 * Carries out the client half of an ECDH exchange on a curve fixed at construction. init() makes
 * an ephemeral key pair and posts its public point; processMessage() reads the reply, checks the
 * server's point, derives the secret, hashes the exchange and has the port send the new keys.
 * agreement_ carries the private key from the first call to the second, so init() must come first,
 * and the catch blocks of both wipe it.
 */
#include "client/components/DiffieHellmanEcdh.h"

#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/ECUtils.h"
#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Exceptions.h"
#include "ssh/SshMessages.h"

namespace quorlin::client {

namespace {
// An unknown name fails here, during construction, so curve_ can be a reference that needs no null
// check later.
const common::EcCurve& curveNamed(const std::string& name) {
    const common::EcCurve* curve = common::ECUtils::curveForUtilsName(name);
    if (!curve) throw common::IllegalStateException("Unsupported named curve " + name);
    return *curve;
}
}  // namespace

// curve_ is looked up from the member curveName_, because the parameter has been moved from by
// then. This needs curveName_ to stay declared before curve_ in the class, since members are
// initialised in declaration order.
DiffieHellmanEcdh::DiffieHellmanEcdh(std::string name, std::string curveName, std::string hash, std::int32_t priority)
    : SshKeyExchangeClient(std::move(hash), common::SecurityLevel::STRONG, priority),
      name_(std::move(name)),
      curveName_(std::move(curveName)),
      curve_(curveNamed(curveName_)) {}

DiffieHellmanEcdh::~DiffieHellmanEcdh() = default;

void DiffieHellmanEcdh::initCrypto() {
    newDigest();
    provider_ = common::vask::providerOfKeyType("EC");
    vaskkex::keyAgreementProvider("ECDH", "EC");
    agreement_ = vaskkex::KeyAgreement(vaskkex::ecKeyPair(curve_.opensslGroup));
}

void DiffieHellmanEcdh::init(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
                             std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
                             bool, bool) {
    start(port, clientId, serverId, clientKexInit, serverKexInit);
    try {
        initCrypto();
        // Kept in a member because the hash needs the same bytes that were sent. On secp256r1 they
        // are 1 + 32 + 32 = 65 bytes, on secp521r1 1 + 66 + 66 = 133.
        clientPoint_ = common::vask::ecPublicPoint(common::vask::share(agreement_.key()));
        port.postKeyExchangeMessage(std::make_shared<SingleValueMessage>(ssh::SshMessages::SSH_MSG_KEX_ECDH_INIT,
                                                                         clientPoint_, "Sent SSH_MSG_KEX_ECDH_INIT"));
    } catch (const common::SshException& e) {
        agreement_.wipe();
        throw common::SshIOException(e);
    } catch (...) {
        agreement_.wipe();
        throw common::SshException(std::current_exception(), common::SshException::KEY_EXCHANGE_FAILED);
    }
}

void DiffieHellmanEcdh::generateSecret() {
    // Only the uncompressed form of a point of this curve is taken; the provider refuses a point
    // off the curve when the key is built, and the quick check refuses the point at infinity.
    if (!common::ECUtils::fromByteArray(serverPoint_, curve_.fieldBits))
        throw common::InvalidKeySpecException("The server's ECDH point is not an uncompressed point of " + curveName_);
    // Needs the length and form check above, and the agreement below must only see a key that has
    // passed the check on the curve.
    common::VaskKey peer = common::ECUtils::decodeKey(serverPoint_, curveName_);
    common::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    // Only 1 means success; OpenSSL reports failure with 0 or a negative number, so testing for
    // non-zero would let errors through.
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1)
        throw common::InvalidKeySpecException("The server's ECDH point is not on " + curveName_ + ": " +
                                              common::vask::lastError());
    // The X coordinate is taken as unsigned, so one that starts with the byte 0x80 still counts as
    // a positive number in the hash.
    setSecretFromUnsigned(agreement_.agree(peer.get()).span());
}

bool DiffieHellmanEcdh::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != ssh::SshMessages::SSH_MSG_KEX_ECDH_REPLY) return false;
    try {
        common::ByteArrayReader reader(payload);
        reader.skip(1);
        hostKey_ = reader.readBinaryString();
        serverPoint_ = reader.readBinaryString();
        signature_ = reader.readBinaryString();
        // Sets secret_, which the hash reads next. A refused point raises here, so no new keys are
        // announced for it.
        generateSecret();
        calculateExchangeHash();
        port_->sendNewKeys();
    } catch (...) {
        // A truncated reply, a bad point and a failed hash all end here: the private key goes and
        // the caller sees KEY_EXCHANGE_FAILED.
        agreement_.wipe();
        throw common::SshException(std::current_exception(), common::SshException::KEY_EXCHANGE_FAILED);
    }
    return true;
}

void DiffieHellmanEcdh::calculateExchangeHash() {
    calculateExchangeHashOver({clientPoint_, serverPoint_, secret_.span()});
}

void DiffieHellmanEcdh::test() {
    try {
        initCrypto();
        // The self-test stops at a generated key pair; with no peer point there is nothing to
        // agree on.
        agreement_.wipe();
    } catch (...) {
        agreement_.wipe();
        auto e = std::current_exception();
        throw common::IllegalStateException(common::errorMessage(e), e);
    }
}

}  // namespace quorlin::client
