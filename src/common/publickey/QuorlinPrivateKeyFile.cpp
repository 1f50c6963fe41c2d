/*
 * Turns an armoured private key file into a key pair in two stages. The constructor removes the
 * armour and keeps the decoded blob, encrypted if the file was. Each toKeyPair call decrypts that
 * blob afresh and then reads the algorithm name and its numbers, so a failed passphrase can be
 * followed by another on the same object. An SshException in either stage leaves as an
 * SshIOException.
 */
#include "common/publickey/QuorlinPrivateKeyFile.h"

#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/SSHCOMPrivateKeyFile.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Text.h"

namespace quorlin::common {

QuorlinPrivateKeyFile::QuorlinPrivateKeyFile(std::span<const std::uint8_t> formattedKey) {
    // The markers must be set first, as getKeyBlob searches the text for them.
    setMarkers(BEGIN, END, 70);
    keyBlob_ = getKeyBlob(formattedKey);
}

SecretBytes QuorlinPrivateKeyFile::makePassphraseKey(const std::optional<std::string>& passphrase) {
    return SSHCOMPrivateKeyFile::makePassphraseKey(passphrase);
}

SecretBytes QuorlinPrivateKeyFile::decryptKey(const std::optional<std::string>& passphrase,
                                              const ComponentFactory<SshCipher>& ciphers) const {
    try {
        ByteArrayReader reader(keyBlob_);
        const std::string cipherName = reader.readString();
        // With any other cipher name the next string is taken as the key itself and the passphrase
        // is not used.
        if (!text::equalsIgnoreCase(cipherName, "3des-cbc")) return SecretBytes(reader.readBinaryString());

        SecretBytes key = makePassphraseKey(passphrase);
        std::vector<std::uint8_t> iv(8, 0);
        // The exact spelling matters here: only after "3DES-CBC" in capitals does the blob hold an
        // 8-byte IV before the data. Other spellings keep the zero IV, and reading one for them
        // would eat into the data string.
        if (cipherName == "3DES-CBC") (void)reader.read(iv.data(), 0, iv.size());
        SecretBytes data(reader.readBinaryString());
        auto cipher = ciphers.getInstance("3des-cbc");
        cipher->init(SshCipher::DECRYPT_MODE, iv, key.span());
        cipher->transformInPlace(data.span());

        ByteArrayReader plain(data.span());
        // A wrong passphrase decrypts to noise, which this number exposes before a meaningless
        // length is read. The string after it carries its own length, so padding behind it is
        // dropped.
        if (plain.readInt() != CHECK_VALUE) throw InvalidPassphraseException();
        return SecretBytes(plain.readBinaryString());
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

SshKeyPair QuorlinPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase) {
    return toKeyPair(passphrase, ComponentManager::getInstance().supportedSsh2CiphersCS());
}

SshKeyPair QuorlinPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase,
                                            const ComponentFactory<SshCipher>& ciphers) {
    SecretBytes blob = decryptKey(passphrase, ciphers);
    try {
        ByteArrayReader reader(blob.span());
        const std::string algorithm = reader.readString();
        if (algorithm == "ssh-dss") {
            BigInteger p = reader.readBigInteger();
            BigInteger q = reader.readBigInteger();
            BigInteger g = reader.readBigInteger();
            BigInteger x = reader.readBigInteger();
            // Before the exponentiation: a crafted p of 65536 bits would cost minutes.
            try {
                vask::checkDsaSize({p, q, g, x});
            } catch (const InvalidKeySpecException& e) {
                throw IOException(e.getMessage(), std::current_exception());
            }
            // The blob holds no y, so it is computed as g^x mod p: with p = 23, g = 4 and x = 3,
            // 64 mod 23 gives 18.
            BigInteger y = g.modPow(x, p);
            auto privateKey = std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
            return SshKeyPair(privateKey, privateKey->getSharedPublicKey());
        }
        if (algorithm == "ssh-rsa") {
            // The blob's order is e, n, d, whereas both factory calls take the modulus first.
            BigInteger e = reader.readBigInteger();
            BigInteger n = reader.readBigInteger();
            BigInteger d = reader.readBigInteger();
            return SshKeyPair(VaskComponentManager::createRsaPrivateKey(n, d),
                              VaskComponentManager::createRsaPublicKey(n, e));
        }
        throw IOException("Unsupported private key algorithm type " + algorithm);
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

}  // namespace quorlin::common
