// The key pairs of a PuTTY key file, and the mapping of every failure to the file's errors.
#include <iostream>
#include <new>

#include "common/logger/Log.h"
#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/publickey/putty/PuTTYPrivateKeyFile.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/ECUtils.h"
#include "common/ssh/components/KeyPairCheck.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/vask/SshEd25519PublicKeyVask.h"
#include "common/ssh/components/vask/SshEd448PublicKeyVask.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

// Start of the message for failures that are not blamed on the passphrase; toKeyPair appends
// "Invalid format" or the message of the underlying error.
constexpr const char* kCouldNotRead = "The PuTTY key could not be read! ";

// A failure replaced by the file's own error is first written to standard error.
void printTrace(const std::exception_ptr& e) { printErrorChain(e); }

// The public blob's fields after its algorithm name.
struct PublicReader {
    // Reading the name and dropping it leaves the reader at the first key field, which the read
    // methods below rely on.
    explicit PublicReader(std::span<const std::uint8_t> blob) : reader(blob) { (void)reader.readString(); }
    ByteArrayReader reader;
};

// Shared by both Edwards curves, whose blobs have the same shape: one string of public bytes after
// the name, and one string of private bytes. The private key object also receives the public bytes
// from the file; whether the two halves belong together is left to requireMatching in toKeyPair.
template <typename Public, typename Private>
SshKeyPair readEdDsa(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader) {
    PublicReader pub(publicBlob);
    const auto raw = pub.reader.readBinaryString();
    SecretBytes privateBytes(privateReader.readBinaryString());
    auto publicKey = std::make_shared<Public>(std::span<const std::uint8_t>(raw));
    auto privateKey = std::make_shared<Private>(privateBytes.span(), std::span<const std::uint8_t>(raw));
    return SshKeyPair(privateKey, publicKey);
}

}  // namespace

// The public blob holds p, q, g and y in that order and the private blob supplies x. The reads
// advance a shared position, so reordering these statements would silently assign the wrong
// numbers.
SshKeyPair PuTTYPrivateKeyFile::readDsaKey(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader) {
    PublicReader pub(publicBlob);
    BigInteger p = pub.reader.readBigInteger();
    BigInteger q = pub.reader.readBigInteger();
    BigInteger g = pub.reader.readBigInteger();
    BigInteger y = pub.reader.readBigInteger();
    BigInteger x = privateReader.readBigInteger();
    auto publicKey = VaskComponentManager::createDsaPublicKey(p, q, g, y);
    auto privateKey = std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
    return SshKeyPair(privateKey, publicKey);
}

// The public blob stores e before n, while the key constructors take n first. The private key is
// built from n and d alone; p and q serve only the consistency check and are then dropped.
SshKeyPair PuTTYPrivateKeyFile::readRsaKey(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader) {
    PublicReader pub(publicBlob);
    BigInteger e = pub.reader.readBigInteger();
    BigInteger n = pub.reader.readBigInteger();
    BigInteger d = privateReader.readBigInteger();
    // The factors that follow (p, q and the CRT coefficient) tie d to the public key's n and e.
    BigInteger p = privateReader.readBigInteger();
    // Reading stops after q, so the coefficient that follows it in the private blob is not looked
    // at.
    BigInteger q = privateReader.readBigInteger();
    // Runs before any key object exists, so inconsistent numbers never reach the constructors.
    keypair::requireRsaFactors(n, e, d, p, q);
    return SshKeyPair(VaskComponentManager::createRsaPrivateKey(n, d), VaskComponentManager::createRsaPublicKey(n, e));
}

SshKeyPair PuTTYPrivateKeyFile::readEd25519Key(std::span<const std::uint8_t> publicBlob,
                                               ByteArrayReader& privateReader) {
    return readEdDsa<SshEd25519PublicKeyVask, SshEd25519PrivateKeyVask>(publicBlob, privateReader);
}

SshKeyPair PuTTYPrivateKeyFile::readEd448Key(std::span<const std::uint8_t> publicBlob, ByteArrayReader& privateReader) {
    return readEdDsa<SshEd448PublicKeyVask, SshEd448PrivateKeyVask>(publicBlob, privateReader);
}

// Unlike the other readers, this one decodes the whole public blob through the factory, because
// the blob names the curve. The private blob supplies one string, the private value, which is
// combined with the decoded public key.
SshKeyPair PuTTYPrivateKeyFile::readEcdsaKey(std::span<const std::uint8_t> publicBlob,
                                             ByteArrayReader& privateReader) {
    auto decoded = SshPublicKeyFileFactory::decodeSSH2PublicKey(publicBlob);
    // The factory picks the type from the name inside the blob, which need not agree with the
    // file's "Algorithm" header. A header starting with "ecdsa" over a blob that names ssh-rsa
    // ends at the check below.
    auto publicKey = std::dynamic_pointer_cast<Ssh2EcdsaSha2NistPublicKey>(decoded);
    if (!publicKey) throw IOException("The public key of the ECDSA key file is not an ECDSA key");
    SecretBytes value(privateReader.readBinaryString());
    VaskKey key;
    try {
        key = ECUtils::decodePrivateKey(value.span(), [&] {
            EVP_PKEY* shared = publicKey->getVaskPublicKey();
            // The handle returned by adopt needs a reference of its own, since publicKey goes on
            // using the same EVP_PKEY; without the increment the key could be released once too
            // often.
            EVP_PKEY_up_ref(shared);
            return vask::adopt(shared);
        }());
    } catch (const GeneralSecurityException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    }
    auto privateKey = std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(key, publicKey->curve().providerCurve);
    return SshKeyPair(privateKey, publicKey);
}

SshKeyPair PuTTYPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase) {
    return toKeyPair(passphrase, ComponentManager::getInstance().supportedSsh2CiphersCS());
}

SshKeyPair PuTTYPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase,
                                          const ComponentFactory<SshCipher>& ciphers) {
    // Declared outside the try block so that the handlers can still read it: it tells them whether
    // the failure came before or after a successful decryption.
    bool decrypted = false;
    try {
        Contents contents = readContents(passphrase, ciphers, decrypted);
        // readContents sets this header from the first line of the file, so the lookup finds an
        // entry and does not insert one.
        const std::string& algorithm = contents.headers["Algorithm"];
        ByteArrayReader privateReader(contents.privateBlob.span());
        SshKeyPair pair;
        if (algorithm == "ssh-dss")
            pair = readDsaKey(contents.publicBlob, privateReader);
        else if (algorithm == "ssh-rsa")
            pair = readRsaKey(contents.publicBlob, privateReader);
        else if (algorithm == "ssh-ed25519")
            pair = readEd25519Key(contents.publicBlob, privateReader);
        else if (algorithm == "ssh-ed448")
            pair = readEd448Key(contents.publicBlob, privateReader);
        else if (text::startsWith(algorithm, "ecdsa"))
            pair = readEcdsaKey(contents.publicBlob, privateReader);
        else
            throw IOException("Unexpected key type " + algorithm);
        // Last step for every key type: the readers take the two halves from separate blobs, so a
        // pair is returned only once they are known to match.
        keypair::requireMatching(pair);
        return pair;
    } catch (const KeyPairMismatchException&) {
        // Not a wrong passphrase: the file's MAC held, but what it protects is not one key.
        throw;
    } catch (const PuTTYInvalidFormat&) {
        printTrace(std::current_exception());
        if (decrypted) throw InvalidPassphraseException();
        throw IOException(std::string(kCouldNotRead) + "Invalid format");
    } catch (const std::bad_alloc&) {
        // Memory exhaustion is reported like a malformed file, but without the trace that the
        // neighbouring handlers print.
        if (decrypted) throw InvalidPassphraseException();
        throw IOException(std::string(kCouldNotRead) + "Invalid format");
    } catch (...) {
        printTrace(std::current_exception());
        // A wrong passphrase normally fails the MAC check while decrypted is still false, so it is
        // reported below with the MAC message. This line is reached with true only when the MAC
        // held and building the key failed afterwards.
        if (decrypted) throw InvalidPassphraseException();
        auto e = std::current_exception();
        // An SshIOException carries its SshException without a message of its own.
        auto message = errorMessage(e);
        // The message is looked for in three places: the error itself, then its cause, and finally
        // the name of the error's type, so the text after the prefix is not simply missing.
        if (!message) message = errorMessage(errorCause(e));
        throw IOException(std::string(kCouldNotRead) + message.value_or(errorTypeName(e)));
    }
}

}  // namespace quorlin::common
