/*
 * Collects what an SSH exchange hash covers and digests it in a fixed order. start() stores the
 * identification strings and the KEXINIT payloads; hostKey_ and the shared secret must be filled
 * in before either calculation runs, since each digests the fields as they stand at that moment.
 */
#include "client/components/SshKeyExchangeClient.h"

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/Digest.h"
#include "common/util/Utils.h"

namespace quorlin::client {

SshKeyExchangeClient::~SshKeyExchangeClient() = default;

void SshKeyExchangeClient::wipeSecrets() {
    secret_.wipe();
    exchangeHash_.wipe();
    e_ = common::BigInteger();
    f_ = common::BigInteger();
}

void SshKeyExchangeClient::start(ssh::KeyExchangePort& port, const std::string& clientId, const std::string& serverId,
                                 std::span<const std::uint8_t> clientKexInit,
                                 std::span<const std::uint8_t> serverKexInit) {
    // Only the port is kept by address, so it must outlive its use here; the strings and payloads
    // are copied.
    port_ = &port;
    clientId_ = clientId;
    serverId_ = serverId;
    clientKexInit_.assign(clientKexInit.begin(), clientKexInit.end());
    serverKexInit_.assign(serverKexInit.begin(), serverKexInit.end());
}

std::unique_ptr<common::Digest> SshKeyExchangeClient::newDigest() const {
    return common::ComponentManager::getInstance().getDigest(hashAlgorithm_);
}

void SshKeyExchangeClient::putByteString(common::Digest& digest, std::span<const std::uint8_t> bytes) {
    // The length in front keeps the field boundaries in the hash: "ab", "c" and "a", "bc" digest
    // differently.
    digest.putInt(static_cast<std::int32_t>(bytes.size()));
    digest.putBytes(bytes);
}

void SshKeyExchangeClient::putIdentificationsAndHostKey(common::Digest& digest) const {
    digest.putString(clientId_);
    digest.putString(serverId_);
    putByteString(digest, clientKexInit_);
    putByteString(digest, serverKexInit_);
    putByteString(digest, hostKey_);
}

void SshKeyExchangeClient::setSecretFromUnsigned(std::span<const std::uint8_t> value) {
    // A leading zero makes the value positive; stripping then leaves the minimal form.
    common::SecretBytes padded(value.size() + 1);
    // Byte 0 is left for the zero: 80 becomes 00 80, which stays because 80 alone would read as
    // negative, while 00 7f ends as 7f.
    std::copy(value.begin(), value.end(), padded.data() + 1);
    auto minimal = common::Utils::stripLeadingZeros(padded.span());
    secret_ = common::SecretBytes(std::move(minimal));
}

void SshKeyExchangeClient::calculateExchangeHashOver(std::initializer_list<std::span<const std::uint8_t>> strings) {
    auto digest = newDigest();
    putIdentificationsAndHostKey(*digest);
    for (auto value : strings) putByteString(*digest, value);
    setExchangeHash(digest->doFinal());
}

void SshKeyExchangeClient::calculateExchangeHash() {
    auto digest = newDigest();
    putIdentificationsAndHostKey(*digest);
    digest->putBigInteger(e_);
    digest->putBigInteger(f_);
    // secret_ already holds minimal two's-complement bytes, so writing it as a string gives the
    // same bytes as an mpint.
    putByteString(*digest, secret_.span());
    setExchangeHash(digest->doFinal());
}

}  // namespace quorlin::client
