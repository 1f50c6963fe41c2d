/*
 * Turns armoured SSH2 private key text into a key pair. The constructor checks just the markers
 * and keeps the text; toKeyPair then decodes the armour, reads the outer fields, decrypts the key
 * data if a cipher is named, reads the numbers and checks that both halves match. Whether the data
 * was encrypted decides how a later failure is reported: as a wrong passphrase or as a bad file.
 */
#include "common/publickey/SSHCOMPrivateKeyFile.h"

#include <iostream>

#include "common/logger/Log.h"
#include "common/publickey/InvalidPassphraseException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/KeyPairCheck.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Text.h"

namespace quorlin::common {

SSHCOMPrivateKeyFile::SSHCOMPrivateKeyFile(std::span<const std::uint8_t> formattedKey)
    : formattedKey_(formattedKey.begin(), formattedKey.end()) {
    setMarkers(BEGIN, END, 70);
    if (!isFormatted(formattedKey, BEGIN, END))
        throw IOException("Key is not formatted in the SSH2 encrypted private key format!");
}

// Triple-DES takes 24 key bytes but one MD5 digest gives 16, so a second digest, chained on the
// first, is appended.
SecretBytes SSHCOMPrivateKeyFile::makePassphraseKey(const std::optional<std::string>& passphrase) {
    SecretBytes p(std::string_view(passphrase ? *passphrase : std::string()));
    try {
        auto md5 = ComponentManager::getInstance().supportedDigests().getInstance("MD5");
        md5->putBytes(p.span());
        SecretBytes key(md5->doFinal());
        // The second digest must start from a clean state and take P before the first digest;
        // another order gives a different key.
        md5->reset();
        md5->putBytes(p.span());
        md5->putBytes(key.span());
        SecretBytes second(md5->doFinal());
        key.append(second.span());
        return key;
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

SshKeyPair SSHCOMPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase) {
    return toKeyPair(passphrase, ComponentManager::getInstance().supportedSsh2CiphersCS());
}

SshKeyPair SSHCOMPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase,
                                           const ComponentFactory<SshCipher>& ciphers) {
    try {
        const auto blob = getKeyBlob(formattedKey_);
        ByteArrayReader reader(blob);
        if (reader.readInt() != MAGIC)
            throw IOException("Invalid SSH2 encrypted private key: the magic number was not found");
        (void)reader.readInt();
        // The fields are read in file order: key type, cipher name, then the key data as one
        // length-prefixed string.
        const std::string keyType = reader.readString();
        const std::string cipherName = reader.readString();
        SecretBytes keyData(reader.readBinaryString());

        bool encrypted;
        if (cipherName == "none") {
            // A plain file leaves the key data as read, and the passphrase is ignored.
            encrypted = false;
        } else if (cipherName == "3des-cbc") {
            auto cipher = ciphers.getInstance("3des-cbc");
            SecretBytes key = makePassphraseKey(passphrase);
            // No IV is read from the file, so decryption starts from an all-zero one.
            const std::vector<std::uint8_t> iv(32, 0);
            cipher->init(SshCipher::DECRYPT_MODE, iv, key.span());
            // Overwrites keyData with the plaintext, so the reader over it is created only
            // afterwards.
            cipher->transformInPlace(keyData.span());
            encrypted = true;
        } else {
            throw IOException("The cipher type " + cipherName + " is not supported in the SSH2 private key format");
        }

        SshKeyPair pair;
        try {
            ByteArrayReader data(keyData.span());
            data.checkLength(4);
            // The first four bytes of the key data are passed over without being compared with
            // anything; the numbers start at offset 4.
            data.skip(4);
            // Only the start of the type name is compared; whatever follows the prefix is ignored.
            if (text::startsWith(keyType, "if-modn{sign{rsa")) {
                BigInteger e = data.readMPINT32();
                BigInteger d = data.readMPINT32();
                BigInteger n = data.readMPINT32();
                // The file stores e, d, n, while the factories take the modulus first.
                pair = SshKeyPair(VaskComponentManager::createRsaPrivateKey(n, d),
                                  VaskComponentManager::createRsaPublicKey(n, e));
            } else if (text::startsWith(keyType, "dl-modp{sign{dsa")) {
                if (data.readInt() != 0)
                    throw IOException("The DSA key holds an unexpected value; this feature of the SSH2 "
                                      "private key format is not supported");
                // The file order is p, g, q, y, x; the constructors below want q before g, so
                // reading and passing order differ on purpose.
                BigInteger p = data.readMPINT32();
                BigInteger g = data.readMPINT32();
                BigInteger q = data.readMPINT32();
                BigInteger y = data.readMPINT32();
                BigInteger x = data.readMPINT32();
                pair = SshKeyPair(std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y),
                                  VaskComponentManager::createDsaPublicKey(p, q, g, y));
            } else {
                throw IOException("The key type " + keyType + " is not supported in the SSH2 private key format");
            }
        } catch (...) {
            Log::error("Failed to parse the SSH2 private key", std::current_exception());
            printErrorChain(std::current_exception());
            // Wrongly decrypted data usually breaks the parsing, so each failure in this block, an
            // unsupported key type included, counts as a wrong passphrase when the file is
            // encrypted.
            if (encrypted) throw InvalidPassphraseException();
            throw IOException("Bad SSH2 private key format!");
        }
        // The DSA key stores y beside x: it must be g^x mod p. The format has no check value, so for
        // an encrypted file a wrong passphrase may show only here.
        try {
            keypair::requireMatching(pair);
        } catch (const KeyPairMismatchException&) {
            if (encrypted) throw InvalidPassphraseException();
            // A plain file involves no passphrase, so the mismatch itself is passed on.
            throw;
        }
        return pair;
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

}  // namespace quorlin::common
