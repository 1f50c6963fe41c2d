/*
 * Reads private keys from PEM text, in the OpenSSH format or as traditional RSA, DSA and EC
 * bodies, and writes them in the OpenSSH format. An object holds the PEM text; toKeyPair unwraps
 * it, picks a parser by the PEM type and checks that both halves of the pair match. For writing,
 * encryptKey has writeOpenSSHKeyPair build the binary structure and then wraps it as PEM. Both
 * directions share comment_, which reading sets and writing stores. I/O errors while parsing come
 * out as InvalidPassphraseException.
 */
#include "common/publickey/OpenSSHPrivateKeyFile.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <iostream>
#include <new>

#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/OpenSshKeyCipher.h"
#include "common/publickey/PEM.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/KeyPairCheck.h"
#include "common/ssh/components/ECUtils.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/Ssh2RsaPublicKey.h"
#include "common/ssh/components/vask/SshEd25519PublicKeyVask.h"
#include "common/ssh/components/vask/SshEd448PublicKeyVask.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/BCryptKDF.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/SecretBytes.h"
#include "common/util/SecureRandom.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

// These are 14 characters, the size of the buffer that readStructure compares with it. The zero
// byte that follows in the file is written and skipped separately.
constexpr const char* kMagic = "openssh-key-v1";

using text::bytesOf;

// The file's text, read in place.
std::string_view textOf(const std::vector<std::uint8_t>& formatted) {
    return std::string_view(reinterpret_cast<const char*>(formatted.data()), formatted.size());
}

// The property counts only as a whole number from 1 to 0xffffffff. Other text, 0 or a negative
// number gives the default instead of an error. It is looked up on each call, so a changed limit
// applies to the next file read.
std::uint32_t maxRounds() {
    auto v = SystemProperties::get(OpenSSHPrivateKeyFile::MAX_BCRYPT_ROUNDS_PROPERTY);
    if (v) {
        auto n = text::tryParseLong(text::trim(*v));
        if (n && *n > 0 && *n <= 0xffffffffLL) return static_cast<std::uint32_t>(*n);
    }
    return OpenSSHPrivateKeyFile::DEFAULT_MAX_BCRYPT_ROUNDS;
}

// The casts to concrete key classes need the key inside a certificate, not the certificate around
// it. Any other key, or a null pointer, comes back as it is.
std::shared_ptr<SshPublicKey> plainKey(const std::shared_ptr<SshPublicKey>& key) {
    if (auto* cert = dynamic_cast<OpenSshCertificate*>(key.get())) return cert->getCertifiedKey();
    return key;
}

void printTrace(const std::exception_ptr& e) { printErrorChain(e); }

// The copies of the public key inside an Edwards-curve private section, the field before the
// private key and the half after the seed (seed and public key, 64 or 114 bytes), must be the
// public key of the seed, like the public key of the file.
void requireEdwardsFields(const AbstractEdDsaPrivateKeyVask& key, std::span<const std::uint8_t> a,
                          std::span<const std::uint8_t> k) {
    const std::vector<std::uint8_t> derived = vask::rawPublic(key.sharedKey());
    auto same = [&derived](std::span<const std::uint8_t> copy) {
        return copy.size() == derived.size() && CRYPTO_memcmp(copy.data(), derived.data(), derived.size()) == 0;
    };
    // For Ed25519 the derived key has 32 bytes, so bytes 32 to 63 of k are compared as well. A k
    // shorter than two halves, such as a bare seed, has no second copy to compare.
    if (!same(a) || (k.size() >= 2 * derived.size() && !same(k.subspan(derived.size(), derived.size()))))
        throw KeyPairMismatchException();
}

// The header of the SEQUENCE around a traditional PEM body. The DER reader's errors for a body
// cut short are I/O errors, which reading reports like a wrong tag.
void readDerSequenceHeader(SimpleASNReader& r) {
    // 0x30 is the DER tag of a SEQUENCE. The length is read to move past it and is not compared
    // with the data that follows.
    r.assertByte(0x30);
    r.getLength();
}

// The next INTEGER of a traditional PEM body, read in place.
BigInteger readDerInteger(SimpleASNReader& r) {
    r.assertByte(0x02);
    // DER integers are signed, so a positive value with its top bit set has a leading zero byte:
    // 00 80 is 128, while 80 alone would be -128.
    return BigInteger::fromTwosComplement(r.getDataView());
}

}  // namespace

OpenSSHPrivateKeyFile::OpenSSHPrivateKeyFile(std::vector<std::uint8_t> formatted) : formatted_(std::move(formatted)) {
    // The check looks at the member because the parameter has been moved from by now.
    if (!isFormatted(formatted_)) throw IOException("Formatted key data is not a valid OpenSSH key format");
}

OpenSSHPrivateKeyFile::OpenSSHPrivateKeyFile(const SshKeyPair& pair, const std::string& passphrase,
                                             const std::string& comment)
    : comment_(comment) {
    // comment_ has to be set before this call, since writeOpenSSHKeyPair puts it into the private
    // section.
    formatted_ = encryptKey(pair, passphrase);
}

// The text of a key written without a passphrase holds the private key in readable form, so the
// buffer is wiped before its memory is released.
OpenSSHPrivateKeyFile::~OpenSSHPrivateKeyFile() { OPENSSL_cleanse(formatted_.data(), formatted_.size()); }

bool OpenSSHPrivateKeyFile::isFormatted(const std::vector<std::uint8_t>& formatted) {
    // A block whose body does not decode is still this format: reading it then reports
    // "Invalid Base64 data in key file" rather than no format at all.
    try {
        PEMReader reader(textOf(formatted), false);
    } catch (const IOException&) {
        return false;
    }
    return true;
}

std::vector<std::uint8_t> OpenSSHPrivateKeyFile::encryptKey(const SshKeyPair& pair, const std::string& passphrase) {
    ByteArrayWriter w;
    writeOpenSSHKeyPair(w, pair, passphrase);
    PEMWriter pem;
    pem.setType("OPENSSH PRIVATE KEY");
    std::string text = pem.write(w.view());
    std::vector<std::uint8_t> out(text.begin(), text.end());
    // The string is a second copy of the key text; it is wiped once the bytes are in the result.
    OPENSSL_cleanse(text.data(), text.size());
    return out;
}

void OpenSSHPrivateKeyFile::pad(ByteArrayWriter& writer, int blockSize) {
    // Pads with the bytes 1, 2, 3 and so on up to a multiple of the block size: 43 bytes with a
    // block size of 8 get 1 to 5, and 40 bytes get none. The count covers the whole writer, so the
    // section needs a writer of its own.
    for (int i = 1; writer.size() % static_cast<std::size_t>(blockSize) != 0; ++i) writer.write(i & 0xff);
}

void OpenSSHPrivateKeyFile::writeOpenSSHKeyPair(ByteArrayWriter& w, const SshKeyPair& pair,
                                                const std::string& passphrase) {
    if (!pair.getPublicKey() || !pair.getPrivateKey()) throw IOException("The key pair is incomplete");
    std::shared_ptr<SshPublicKey> pub = plainKey(pair.getPublicKey());
    const std::string type = pub->getEncodingAlgorithm();
    const SshPrivateKey& priv = *pair.getPrivateKey();
    ByteArrayWriter section;
    try {
        // The same random number goes in twice. A reader compares the two after decryption to tell
        // whether the passphrase was right. The mask clears the top four bits, so the number is
        // not negative when read as signed.
        std::uint32_t check = SecureRandom::nextInt() & 0x0FFFFFFF;
        section.writeInt(check);
        section.writeInt(check);
        section.writeString(priv.getAlgorithm());
        if (type == "ssh-rsa") {
            auto* rsa = dynamic_cast<const SshRsaPublicKey*>(pub.get());
            auto* key = dynamic_cast<const Ssh2RsaPrivateCrtKey*>(&priv);
            if (!rsa || !key) throw IOException("RSA keys need a CRT private key");
            // readStructure takes the fields in this order: n, e, d, the CRT coefficient, p, q.
            // The two CRT exponents are not stored, because the reader computes them from d, p and
            // q.
            section.writeBigInteger(rsa->getModulus());
            section.writeBigInteger(rsa->getPublicExponent());
            section.writeBigInteger(key->getPrivateExponent());
            section.writeBigInteger(key->getCrtCoefficient());
            section.writeBigInteger(key->getPrimeP());
            section.writeBigInteger(key->getPrimeQ());
        } else if (type == "ssh-dss") {
            auto* dsa = dynamic_cast<const Ssh2DsaPublicKey*>(pub.get());
            auto* key = dynamic_cast<const Ssh2DsaPrivateKey*>(&priv);
            if (!dsa || !key) throw IOException("DSA keys need a DSA private key");
            section.writeBigInteger(dsa->getP());
            section.writeBigInteger(dsa->getQ());
            section.writeBigInteger(dsa->getG());
            section.writeBigInteger(dsa->getY());
            section.writeBigInteger(key->getX());
        } else if (text::startsWith(type, "ecdsa-sha2-nistp")) {
            auto* ec = dynamic_cast<const Ssh2EcdsaSha2NistPublicKey*>(pub.get());
            auto* key = dynamic_cast<const Ssh2EcdsaSha2NistPrivateKey*>(&priv);
            if (!ec || !key) throw IOException("ECDSA keys need an ECDSA private key");
            section.writeString(ec->getCurve());
            section.writeBinaryString(ec->getPublicOctet());
            // The signed form adds a zero byte in front when the top bit is set, so a P-256
            // private value can take 33 bytes instead of 32.
            SecretBytes d(vask::getBn(key->sharedKey(), OSSL_PKEY_PARAM_PRIV_KEY).toTwosComplement());
            section.writeBinaryString(d.span());
        } else if (type == "ssh-ed25519" || type == "ssh-ed448") {
            auto* key = dynamic_cast<const AbstractEdDsaPrivateKeyVask*>(&priv);
            if (!key) throw IOException("Edwards-curve keys need an Edwards-curve private key");
            // These casts are to references, so a public key of another class throws
            // std::bad_cast, which is reported below as an unsupported type.
            std::vector<std::uint8_t> a = type == "ssh-ed25519"
                                              ? dynamic_cast<const SshEd25519PublicKeyVask&>(*pub).decodeVaskKey()
                                              : dynamic_cast<const SshEd448PublicKeyVask&>(*pub).decodeVaskKey();
            SecretBytes seed(key->getSeed());
            section.writeBinaryString(a);
            // The seed followed by the public key: 64 bytes for Ed25519, 114 for Ed448, as
            // OpenSSH and puttygen write and expect them.
            seed.append(a);
            section.writeBinaryString(seed.span());
        } else {
            throw IOException(text::format("Unsupported public key type %s for OpenSSH private key file format",
                                           pair.getPublicKey()->getAlgorithm().c_str()));
        }
        // The comment is the last field of the section; the padding follows it directly.
        section.writeString(comment_);
    } catch (const IOException&) {
        // This error already has its own message, so it must not reach the catch-all below, which
        // would replace it.
        throw;
    } catch (const std::bad_cast&) {
        throw IOException(text::format("Unsupported public key type %s for OpenSSH private key file format",
                                       pair.getPublicKey()->getAlgorithm().c_str()));
    } catch (...) {
        throw IOException(text::format("Unsupported public key type %s for OpenSSH private key file format",
                                       pair.getPublicKey()->getAlgorithm().c_str()),
                          std::current_exception());
    }

    // An empty passphrase means an unencrypted file, with "none" as both cipher and key
    // derivation.
    const bool encrypt = !passphrase.empty();
    std::unique_ptr<OpenSshKeyCipher> cipher;
    std::vector<std::uint8_t> salt;
    if (encrypt) {
        cipher = OpenSshKeyCipher::forName(WRITE_CIPHER);
        salt = SecureRandom::bytes(16);
    }
    // Padding comes after the last field and before encryption, so that the cipher gets whole
    // blocks. An unencrypted section is padded to a multiple of 8.
    pad(section, encrypt ? static_cast<int>(cipher->blockSize()) : 8);

    w.write(bytesOf(kMagic));
    w.write(0);
    w.writeString(encrypt ? WRITE_CIPHER : "none");
    w.writeString(encrypt ? "bcrypt" : "none");
    if (encrypt) {
        ByteArrayWriter options;
        options.writeBinaryString(salt);
        options.writeInt(WRITE_ROUNDS);
        w.writeBinaryString(options.view());
    } else {
        // A length of 0 stands for the empty options string of an unencrypted file.
        w.writeInt(0);
    }
    // The number of keys in the file; this writer stores a single one.
    w.writeInt(1);
    // A certificate is stored whole here, although the private section was filled from the plain
    // key inside it.
    w.writeBinaryString(pair.getPublicKey()->getEncoded());

    SecretBytes body(section.toByteArray());
    std::vector<std::uint8_t> tag;
    if (encrypt) {
        // One derivation yields key and IV together. With a 32-byte key and a 16-byte IV it gives
        // 48 bytes: 0 to 31 are the key and 32 to 47 the IV. Reading splits them the same way.
        SecretBytes derived(
            BCryptKDF::bcrypt_pbkdf(bytesOf(passphrase), salt, cipher->keyLength() + cipher->ivLength(), WRITE_ROUNDS));
        // The body is encrypted in place, so the write below stores the encrypted bytes.
        tag = cipher->encrypt(derived.first(cipher->keyLength()), derived.span().subspan(cipher->keyLength()),
                              body.span());
    }
    w.writeBinaryString(body.span());
    // The tag stands after the section and is not counted in its length; it is empty when nothing
    // was encrypted. readStructure fetches it separately for that reason.
    w.write(tag);
}

SshKeyPair OpenSSHPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase) {
    PEMReader reader(textOf(formatted_));
    // This step lies outside the try block, so its errors reach the caller unchanged. The
    // passphrase is used here for the PEM layer and handed on below for the OpenSSH structure,
    // which has an encryption of its own.
    SecretBytes payload = reader.decryptPayload(passphrase);
    SshKeyPair pair;
    try {
        const std::string& type = reader.getType();
        if (type == "DSA PRIVATE KEY") {
            SimpleASNReader asn(payload.span());
            pair = getDSAKeyPair(asn);
        } else if (type == "RSA PRIVATE KEY") {
            SimpleASNReader asn(payload.span());
            pair = getRSAKeyPair(asn);
        } else if (type == "EC PRIVATE KEY") {
            SimpleASNReader asn(payload.span());
            pair = getECKeyPair(asn);
        } else if (type == "OPENSSH PRIVATE KEY") {
            pair = getOpenSSHKeyPair(payload.span(), passphrase);
        } else {
            // Thrown inside the try block, so the caller sees it as an InvalidPassphraseException
            // with this message.
            throw IOException("Unsupported type: " + type);
        }
    } catch (const KeyPairMismatchException&) {
        // Passed on first, so that a public key that does not belong to the private one is not
        // reported as a passphrase problem.
        throw;
    } catch (const IOException&) {
        printTrace(std::current_exception());
        throw InvalidPassphraseException::from(std::current_exception());
    } catch (const SshException&) {
        printTrace(std::current_exception());
        throw InvalidPassphraseException::from(std::current_exception());
    }
    // A file that carries a public key beside the private one must carry the private key's own.
    keypair::requireMatching(pair);
    return pair;
}

SshKeyPair OpenSSHPrivateKeyFile::getOpenSSHKeyPair(std::span<const std::uint8_t> payload,
                                                    const std::optional<std::string>& passphrase) {
    // Sorts the errors of readStructure for toKeyPair: passphrase and mismatch errors pass
    // unchanged, and the catch-all turns whatever has no handler of its own into an IOException
    // that keeps the cause.
    try {
        return readStructure(payload, passphrase);
    } catch (const InvalidPassphraseException&) {
        throw;
    } catch (const KeyPairMismatchException&) {
        throw;
    } catch (const NoSuchAlgorithmException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    } catch (const SshIOException& e) {
        throw e.getRealException();
    } catch (const std::bad_alloc&) {
        // A damaged length field can ask for more memory than there is, so a failed allocation is
        // reported as a corrupt file.
        throw IOException("An error occurred parsing a private key file! Is the file corrupt?");
    } catch (...) {
        throw IOException(errorToString(std::current_exception()), std::current_exception());
    }
}

SshKeyPair OpenSSHPrivateKeyFile::readStructure(std::span<const std::uint8_t> payload,
                                                const std::optional<std::string>& passphrase) {
    // The fields come in a fixed order: magic, zero byte, cipher name, key derivation name and
    // options, key count, public keys, private section, tag. Each read moves the reader on, so
    // none can be left out or swapped.
    ByteArrayReader r(payload);
    std::vector<std::uint8_t> magic(14);
    r.readFully(magic);
    if (std::string(magic.begin(), magic.end()) != kMagic)
        throw IOException(text::format("Unexpected key format %s", std::string(magic.begin(), magic.end()).c_str()));
    r.skip(1);
    std::string cipherName = r.readString();
    std::string kdf = r.readString();
    std::vector<std::uint8_t> kdfOptions = r.readBinaryString();

    std::unique_ptr<OpenSshKeyCipher> cipher;
    SecretBytes derived;
    if (kdf == "none") {
        // Without a derivation there is no key for a cipher, so this combination is refused
        // instead of reading encrypted bytes as plain ones.
        if (cipherName != "none") throw IOException("Cipher " + cipherName + " without a key derivation");
    } else if (kdf == "bcrypt") {
        // Only a missing passphrase stops here; an empty string goes on to the derivation.
        if (!passphrase) throw InvalidPassphraseException();
        cipher = OpenSshKeyCipher::forName(cipherName);
        // The options are a small structure of their own: the salt as a string, then the number of
        // rounds.
        ByteArrayReader o(kdfOptions);
        std::vector<std::uint8_t> salt = o.readBinaryString();
        std::int64_t rounds = o.readInt();
        // A file may not make us spend unbounded time in the key derivation.
        if (rounds > static_cast<std::int64_t>(maxRounds())) throw InvalidPassphraseException();
        derived = SecretBytes(BCryptKDF::bcrypt_pbkdf(bytesOf(*passphrase), salt,
                                                      cipher->keyLength() + cipher->ivLength(), static_cast<int>(rounds)));
    } else {
        throw IOException(text::format("Unsupported KDF type %s", kdf.c_str()));
    }

    // The count is taken as a signed 32-bit number, so 0xFFFFFFFF becomes -1 and ends in the empty
    // pair below instead of a loop of four billion steps.
    std::int32_t count = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.readInt()));
    std::shared_ptr<SshPublicKey> publicKey;
    // Every public key is decoded, which moves the reader to the private section, but the last one
    // is kept. The loop over the private keys works the same way, so the pair is made of the last
    // of each.
    for (std::int32_t i = 0; i < count; ++i) publicKey = SshPublicKeyFileFactory::decodeSSH2PublicKey(r.readBinaryString());
    // A file without keys gives an empty pair, and its private section is not read.
    if (count < 1) return SshKeyPair();

    SecretBytes section(r.readBinaryStringView());
    if (cipher) {
        // The cipher decides the size of the tag. A size of 0 means there is none, and nothing is
        // read after the section.
        std::vector<std::uint8_t> tag(cipher->tagLength());
        if (!tag.empty()) r.readFully(tag);
        if (!cipher->decrypt(derived.first(cipher->keyLength()), derived.span().subspan(cipher->keyLength()),
                             section.span(), tag))
            throw InvalidPassphraseException();
    }

    ByteArrayReader s(section.span());
    // A cipher without a tag cannot notice a wrong key itself; the garbage it then produces shows
    // up here as two different numbers. An unencrypted section with unequal numbers gets the same
    // exception.
    if (s.readInt() != s.readInt()) throw InvalidPassphraseException();
    std::shared_ptr<SshPrivateKey> privateKey;
    for (std::int32_t i = 0; i < count; ++i) {
        std::string type = s.readString();
        if (type == "ssh-rsa") {
            // Declarators are initialised from left to right, so their order is the order of the
            // fields in the file. Swapping two of them would swap their values.
            BigInteger n = s.readBigInteger(), e = s.readBigInteger(), d = s.readBigInteger(),
                       iqmp = s.readBigInteger(), p = s.readBigInteger(), q = s.readBigInteger();
            vask::checkRsaSize({n, e, d, iqmp, p, q});  // before the arithmetic below
            // The file lacks the CRT exponents, so they are computed as d mod (p - 1) and d mod (q
            // - 1). With p = 11, q = 5 and d = 27 this gives 27 mod 10 = 7 and 27 mod 4 = 3.
            BigInteger dp = d.mod(p.subtract(BigInteger::one())), dq = d.mod(q.subtract(BigInteger::one()));
            privateKey = std::make_shared<Ssh2RsaPrivateCrtKey>(n, e, d, p, q, dp, dq, iqmp);
        } else if (type == "ssh-dss") {
            BigInteger p = s.readBigInteger(), q = s.readBigInteger(), g = s.readBigInteger(),
                       y = s.readBigInteger(), x = s.readBigInteger();
            // The constructor takes x before y, while the file stores y before x.
            privateKey = std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
        } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") {
            std::string curve = s.readString();
            // The public point in the section is skipped, not used; the public key comes from the
            // front of the file. The read is still needed to reach the private value.
            s.readBinaryString();
            auto d = s.readBinaryStringView();
            auto* ec = dynamic_cast<Ssh2EcdsaSha2NistPublicKey*>(plainKey(publicKey).get());
            if (!ec) throw IOException("The public key of an ECDSA private key is not an ECDSA key");
            // The duplicate gives the private key decoding an object of its own, separate from the
            // one inside the public key.
            VaskKey pub = vask::adopt(EVP_PKEY_dup(ec->getVaskPublicKey()));
            VaskKey key;
            try {
                key = ECUtils::decodePrivateKey(d, pub);
            } catch (const Throwable& e) {
                // Turned into an IOException so that toKeyPair handles it like other unreadable
                // key data.
                throw IOException(e.getMessage());
            }
            privateKey = std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(key, curve);
        } else if (type == "ssh-ed25519" || type == "ssh-ed448") {
            auto a = s.readBinaryStringView();
            auto k = s.readBinaryStringView();
            std::shared_ptr<AbstractEdDsaPrivateKeyVask> key;
            if (type == "ssh-ed25519")
                key = std::make_shared<SshEd25519PrivateKeyVask>(k, a);
            else
                key = std::make_shared<SshEd448PrivateKeyVask>(k, a);
            // Both embedded copies of the public key are compared before the key is accepted,
            // since the key itself follows from the seed.
            requireEdwardsFields(*key, a, k);
            privateKey = key;
        } else {
            throw IOException(text::format("Unsupported public key type '%s' in OpenSSH formatted private key",
                                           publicKey->getAlgorithm().c_str()));
        }
        // A string needs four bytes for its length. With fewer left there is no comment to read,
        // and comment_ keeps its earlier value.
        if (s.available() >= 4) comment_ = s.readString();
    }
    return SshKeyPair(privateKey, publicKey);
}

// Traditional PEM bodies.

SshKeyPair OpenSSHPrivateKeyFile::getRSAKeyPair(SimpleASNReader& r) {
    auto next = [&r] { return readDerInteger(r); };
    readDerSequenceHeader(r);
    // The first INTEGER is the version number; it is read to get past it and not checked.
    next();
    // Here p and q come before the CRT values and the coefficient is last, unlike the OpenSSH
    // section, where the coefficient stands before p. This body stores the exponents, so none are
    // computed.
    BigInteger n = next(), e = next(), d = next(), p = next(), q = next(), dp = next(), dq = next(), qinv = next();
    try {
        return SshKeyPair(VaskComponentManager::createRsaPrivateCrtKey(n, e, d, p, q, dp, dq, qinv),
                          VaskComponentManager::createRsaPublicKey(n, e));
    } catch (const SshException& ex) {
        throw SshIOException(ex);
    }
}

SshKeyPair OpenSSHPrivateKeyFile::getDSAKeyPair(SimpleASNReader& r) {
    auto next = [&r] { return readDerInteger(r); };
    readDerSequenceHeader(r);
    next();
    // As above, the version has been dropped; y comes before x in the body, but the private key
    // constructor below wants x first.
    BigInteger p = next(), q = next(), g = next(), y = next(), x = next();
    try {
        auto pub = VaskComponentManager::createDsaPublicKey(p, q, g, y);
        auto priv = std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
        return SshKeyPair(priv, pub);
    } catch (const SshException& ex) {
        throw SshIOException(ex);
    }
}

SshKeyPair OpenSSHPrivateKeyFile::getECKeyPair(SimpleASNReader& r) {
    try {
        // The body is a SEQUENCE of a version INTEGER, the private value as an OCTET STRING, the
        // curve OID inside tag 0xA0 and the public point inside tag 0xA1. The last two are
        // required here: the curve is needed to decode the point, and the point to build the
        // private key.
        r.assertByte(0x30);
        r.getLength();
        r.assertByte(0x02);
        r.getData();
        r.assertByte(0x04);
        auto d = r.getDataView();
        r.assertByte(0xA0);
        r.getLength();
        r.assertByte(0x06);
        std::string curve = curveFromOOID(r.getData());
        r.assertByte(0xA1);
        r.getLength();
        r.assertByte(0x03);
        std::vector<std::uint8_t> bits = r.getData();
        if (bits.empty()) throw IOException("Empty EC public key");
        // The first byte of a BIT STRING counts its unused bits and is not part of the point. The
        // check above makes sure that this byte exists.
        std::vector<std::uint8_t> point(bits.begin() + 1, bits.end());
        VaskKey pub = ECUtils::decodeKey(point, curve);
        VaskKey priv = ECUtils::decodePrivateKey(d, pub);
        return SshKeyPair(std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(priv, curve),
                          std::make_shared<Ssh2EcdsaSha2NistPublicKey>(pub, curve));
    } catch (...) {
        // Also catches the IllegalArgumentException for an unknown curve, so toKeyPair sees one
        // kind of error for every EC body it cannot read.
        throw IOException(errorMessage(std::current_exception()), std::current_exception());
    }
}

// Maps the OIDs of the NIST curves P-256, P-384 and P-521 to their SEC names. Another OID,
// including the empty text of an empty one, is refused.
std::string OpenSSHPrivateKeyFile::curveFromOOID(const std::vector<std::uint8_t>& oid) {
    std::string s = oidByteArrayToString(oid);
    if (s == "1.2.840.10045.3.1.7") return "secp256r1";
    if (s == "1.3.132.0.34") return "secp384r1";
    if (s == "1.3.132.0.35") return "secp521r1";
    throw IllegalArgumentException("Unsupported OID " + s);
}

std::string OpenSSHPrivateKeyFile::oidByteArrayToString(const std::vector<std::uint8_t>& oid) {
    if (oid.empty()) return "";
    // The first byte packs two numbers as 40 times the first plus the second: 0x2A is 42, which
    // gives "1.2", and 0x2B is 43, which gives "1.3".
    std::string s = text::format("%d.%d", oid[0] / 40, oid[0] % 40);
    for (std::size_t i = 1; i < oid.size(); ++i) {
        int v = oid[i];
        // A byte with its top bit set is joined with the next one in base 128: 0x86 0x48 gives 6 *
        // 128 + 72 = 840, and 0xCE 0x3D gives 78 * 128 + 61 = 10045. Two bytes are enough for the
        // numbers in the curve OIDs above. The index test keeps a last byte of this kind from
        // reading past the end.
        if (v >= 0x80 && i + 1 < oid.size()) {
            v = (v - 0x80) * 128 + oid[++i];
        }
        s += text::format(".%d", v);
    }
    return s;
}

}  // namespace quorlin::common
