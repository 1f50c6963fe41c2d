/*
 * Thin entry points over the key library: generation picks a generator by algorithm name, and the
 * other functions hand text or key pairs to the file format classes and factories.
 */
#include "common/publickey/SshKeyUtils.h"

#include "common/publickey/OpenSSHPublicKeyFile.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/Files.h"
#include "common/util/SecretBytes.h"

namespace quorlin::common {

SshKeyPair SshKeyPairGenerator::generateKeyPair(const std::string& algorithm, int bits) {
    // The bits argument is ignored for both Edwards-curve types, whose key sizes are fixed.
    if (algorithm == "ed25519" || algorithm == "ssh-ed25519") return VaskComponentManager::generateEd25519KeyPair();
    if (algorithm == "ed448" || algorithm == "ssh-ed448") return VaskComponentManager::generateEd448KeyPair();
    if (algorithm == "ecdsa") return VaskComponentManager::generateEcdsaKeyPair(bits);
    // Names are compared exactly: "RSA" is accepted, but "Rsa" falls through to the exception.
    if (algorithm == "ssh-rsa" || algorithm == "rsa" || algorithm == "RSA")
        return VaskComponentManager::generateRsaKeyPair(bits);
    // No pluggable key generators are shipped: every other name is unknown.
    throw SshException(algorithm + " is not supported", SshException::UNKNOWN_ALGORITHM);
}

std::string SshKeyUtils::getFormattedKey(const SshPublicKey& key, const std::string& comment) {
    return OpenSSHPublicKeyFile(key, comment).toString();
}

std::shared_ptr<SshPublicKey> SshKeyUtils::getPublicKey(const std::string& formatted) {
    // The temporary file object lives until the end of this statement; the returned shared pointer
    // keeps the key alive after it.
    return SshPublicKeyFileFactory::parse(std::vector<std::uint8_t>(formatted.begin(), formatted.end()))->toPublicKey();
}

void SshKeyUtils::createPrivateKeyFile(const SshKeyPair& pair, const std::string& passphrase, const std::string& file,
                                       int format) {
    // The comment is passed as empty, and the text is held in SecretBytes because without a
    // passphrase it is the bare private key.
    SecretBytes text(SshPrivateKeyFileFactory::create(pair, passphrase, "", format)->getFormattedKey());
    files::writeAtomic(file, text.span(), 0600);
}

}  // namespace quorlin::common
