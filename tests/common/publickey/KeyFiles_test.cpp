// Key and certificate files: PEM blocks, the OpenSSH private key structure, public key lines,
// key generation names and the certificate refusals.
#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/OpenSSHPrivateKeyFile.h"
#include "common/publickey/OpenSSHPublicKeyFile.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/PEM.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/KeyPairCheck.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/vask/EdDsaKeyVask.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/Base64.h"
#include "common/util/Files.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/SecureRandom.h"
#include "common/util/SimpleASNWriter.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "support/Bytes.h"
#include "support/Errors.h"
#include "support/TempDir.h"
#include "OpenSshPayload.h"

#include <algorithm>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorlin::common;
using quorlin::test::bytes;
using quorlin::test::messageOf;
using quorlin::test::OpenSshPayload;
using quorlin::test::pemOf;
using quorlin::test::privateSection;

namespace {

SshKeyPair dsaPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(ctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160);
    EVP_PKEY_paramgen(ctx, &params);
    EVP_PKEY_CTX_free(ctx);
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(params);
    VaskKey key = vask::adopt(k);
    auto priv = std::make_shared<Ssh2DsaPrivateKey>(vask::getBn(key, "p"), vask::getBn(key, "q"), vask::getBn(key, "g"),
                                                    vask::getBn(key, "priv"), vask::getBn(key, "pub"));
    return SshKeyPair(priv, priv->getSharedPublicKey());
}

std::vector<std::uint8_t> makeCertificate(const SshPublicKey& key, SshKeyPair& ca, const std::vector<std::uint8_t>& caBlob,
                                          std::uint64_t validBefore);

bool samePair(const SshKeyPair& a, const SshKeyPair& b) {
    std::vector<std::uint8_t> data = bytes("check");
    std::string alg = a.getPublicKey()->getAlgorithm() == "ssh-rsa" ? "rsa-sha2-256" : a.getPublicKey()->getAlgorithm();
    SshKeyPair copy = b;
    return a.getPublicKey()->getEncoded() == b.getPublicKey()->getEncoded() &&
           a.getPublicKey()->verifySignature(copy.sign(data, alg), data);
}

// The "openssh-key-v1" payload of a PEM text.
std::vector<std::uint8_t> payloadOf(const std::vector<std::uint8_t>& pem) {
    return quorlin::test::toVector(PEMReader(std::string(pem.begin(), pem.end())).getPayload());
}

}  // namespace

TEST(PemBlocks, ReadingAndWriting) {
    std::string body = Base64::encodeBytes(bytes("hello pem"), true);
    PEMReader a("comment line\n-----BEGIN TEST KEY-----\nProc-Type: 4,ENCRYPTED\nLong: first \\\n  second\\\nthird\n\n  " +
                body + "  \n-----END TEST KEY-----\n");
    EXPECT_EQ(a.getType(), "TEST KEY");
    EXPECT_EQ(a.getHeader().at("Proc-Type"), "4,ENCRYPTED");
    EXPECT_EQ(a.getHeader().at("Long"), "first second third");
    EXPECT_EQ(quorlin::test::toVector(a.getPayload()), bytes("hello pem"));
    // No headers, no blank line, no end line.
    EXPECT_EQ(quorlin::test::toVector(PEMReader("-----BEGIN X-----\n" + body + "\n").getPayload()), bytes("hello pem"));

    EXPECT_EQ(messageOf<IOException>([] { PEMReader("-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"); }),
              "Invalid PEM end boundary at line 3: -----END RSA PRIVATE KEY-----");
    EXPECT_EQ(messageOf<IOException>([] { PEMReader("x\n-----FOO-----\n"); }), "Invalid PEM boundary at line 2: -----FOO-----");
    EXPECT_EQ(messageOf<IOException>([] { PEMReader("nothing here"); }),
              "The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or -----BEGIN DSA");
    EXPECT_EQ(messageOf<IOException>([] { PEMReader("-----BEGIN X-----\nAB$D\n-----END X-----\n"); }),
              "Invalid Base64 data in key file");

    PEMWriter w;
    w.setType("TEST KEY");
    std::string longValue(200, 'v');
    w.setHeader("Comment", longValue);
    std::vector<std::uint8_t> payload(96, 7);
    std::string text = w.write(payload);
    for (const auto& line : text::split(text, "\n", false)) EXPECT_LE(line.size(), 76u);
    PEMReader back(text);
    EXPECT_EQ(quorlin::test::toVector(back.getPayload()), payload);
    std::string joined = back.getHeader().at("Comment");
    EXPECT_EQ(text::replaceAll(joined, " ", ""), longValue);
}

TEST(OpenSshPrivateKeyFile, EveryKeyTypeRoundTripsUnencryptedAndEncrypted) {
    std::vector<SshKeyPair> pairs = {VaskComponentManager::generateRsaKeyPair(2048), dsaPair(),
                                     VaskComponentManager::generateEcdsaKeyPair(256),
                                     VaskComponentManager::generateEcdsaKeyPair(384),
                                     VaskComponentManager::generateEcdsaKeyPair(521),
                                     VaskComponentManager::generateEd25519KeyPair(),
                                     VaskComponentManager::generateEd448KeyPair()};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.getPublicKey()->getAlgorithm());
        OpenSSHPrivateKeyFile written(pair, "", "");
        std::vector<std::uint8_t> formatted = written.getFormattedKey();
        std::string text(formatted.begin(), formatted.end());
        EXPECT_TRUE(text::startsWith(text, "-----BEGIN OPENSSH PRIVATE KEY-----\n"));
        OpenSSHPrivateKeyFile read(written.getFormattedKey());
        SshKeyPair back = read.toKeyPair(std::nullopt);
        EXPECT_TRUE(back.equals(pair));
        EXPECT_TRUE(samePair(pair, back));
        EXPECT_EQ(read.getComment(), "");

        OpenSSHPrivateKeyFile locked(pair, "correct horse", "");
        std::vector<std::uint8_t> payload = payloadOf(locked.getFormattedKey());
        ByteArrayReader r(payload);
        r.skip(15);
        EXPECT_EQ(r.readString(), "aes256-ctr");
        EXPECT_EQ(r.readString(), "bcrypt");
        OpenSSHPrivateKeyFile lockedRead(locked.getFormattedKey());
        EXPECT_TRUE(samePair(pair, lockedRead.toKeyPair(std::string("correct horse"))));
        EXPECT_EQ(messageOf<InvalidPassphraseException>([&] { lockedRead.toKeyPair(std::string("wrong")); }),
                  "The passphrase supplied was invalid!");
        EXPECT_EQ(messageOf<InvalidPassphraseException>([&] { lockedRead.toKeyPair(std::nullopt); }),
                  "The passphrase supplied was invalid!");
    }
    // An Ed25519 section: 131 bytes of fields, then the padding 1 to 5.
    OpenSSHPrivateKeyFile ed(VaskComponentManager::generateEd25519KeyPair(), "", "");
    ByteArrayReader r(payloadOf(ed.getFormattedKey()));
    r.skip(15);
    r.readString();
    r.readString();
    r.readBinaryString();
    r.readInt();
    r.readBinaryString();
    std::vector<std::uint8_t> section = r.readBinaryString();
    ASSERT_EQ(section.size(), 136u);
    EXPECT_EQ(std::vector<std::uint8_t>(section.end() - 5, section.end()), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(OpenSshPrivateKeyFile, MalformedAndHostileFilesAreRefused) {
    SshKeyPair pair = VaskComponentManager::generateEd25519KeyPair();
    std::vector<std::uint8_t> payload = payloadOf(OpenSSHPrivateKeyFile(pair, "", "").getFormattedKey());
    auto pemOf = [](const std::vector<std::uint8_t>& p) {
        PEMWriter w;
        w.setType("OPENSSH PRIVATE KEY");
        return bytes(w.write(p));
    };
    // Wrong magic.
    std::vector<std::uint8_t> bad = payload;
    bad[13] = 'X';
    EXPECT_NE(messageOf<InvalidPassphraseException>([&] { OpenSSHPrivateKeyFile(pemOf(bad)).toKeyPair(std::nullopt); })
                  .find("Unexpected key format openssh-key-vX"),
              std::string::npos);
    // Truncated at every length: a clear error, never a crash.
    for (std::size_t n = 0; n < payload.size(); n += 7) {
        std::vector<std::uint8_t> cut(payload.begin(), payload.begin() + static_cast<long>(n));
        EXPECT_THROW(OpenSSHPrivateKeyFile(pemOf(cut)).toKeyPair(std::nullopt), InvalidPassphraseException) << n;
    }
    // Other PEM types are refused by name.
    PEMWriter other;
    other.setType("PRIVATE KEY");
    EXPECT_EQ(messageOf<InvalidPassphraseException>(
                  [&] { OpenSSHPrivateKeyFile(bytes(other.write(std::vector<std::uint8_t>{1, 2, 3}))).toKeyPair(std::nullopt); }),
              "Unsupported type: PRIVATE KEY");
    EXPECT_EQ(messageOf<IOException>([] { OpenSSHPrivateKeyFile(bytes("not a key")); }),
              "Formatted key data is not a valid OpenSSH key format");
    // A block whose body is not Base64 is still recognised; reading it names the fault.
    auto file = SshPrivateKeyFileFactory::parse(
        bytes("-----BEGIN OPENSSH PRIVATE KEY-----\nAB$D\n-----END OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(messageOf<IOException>([&] { file->toKeyPair(std::nullopt); }), "Invalid Base64 data in key file");

    // A file asking for more bcrypt rounds than the cap is refused before any derivation.
    SystemProperties::set(OpenSSHPrivateKeyFile::MAX_BCRYPT_ROUNDS_PROPERTY, "8");
    OpenSSHPrivateKeyFile locked(pair, "pass", "");
    EXPECT_EQ(messageOf<InvalidPassphraseException>([&] { locked.toKeyPair(std::string("pass")); }),
              "The passphrase supplied was invalid!");
    SystemProperties::clear(OpenSSHPrivateKeyFile::MAX_BCRYPT_ROUNDS_PROPERTY);
    EXPECT_NO_THROW(locked.toKeyPair(std::string("pass")));
}

TEST(OpenSshPrivateKeyFile, TraditionalBodiesCutShortAreRefusedAsKeyData) {
    std::vector<std::pair<std::string, SshKeyPair>> keys = {{"RSA PRIVATE KEY", VaskComponentManager::generateRsaKeyPair(2048)},
                                                            {"DSA PRIVATE KEY", dsaPair()},
                                                            {"EC PRIVATE KEY", VaskComponentManager::generateEcdsaKeyPair(256)}};
    for (auto& [type, pair] : keys) {
        SCOPED_TRACE(type);
        // The provider's traditional encoding of the key (PKCS #1, OpenSSL's DSA, SEC 1).
        unsigned char* der = nullptr;
        int len = i2d_PrivateKey(pair.getPrivateKey()->getVaskPrivateKey(), &der);
        ASSERT_GT(len, 0);
        std::vector<std::uint8_t> body(der, der + len);
        OPENSSL_free(der);
        PEMWriter w;
        w.setType(type);
        EXPECT_TRUE(samePair(pair, OpenSSHPrivateKeyFile(bytes(w.write(body))).toKeyPair(std::nullopt)));
        for (std::size_t n = 0; n < body.size(); n += 11) {
            std::vector<std::uint8_t> cut(body.begin(), body.begin() + static_cast<long>(n));
            EXPECT_THROW(OpenSSHPrivateKeyFile(bytes(w.write(cut))).toKeyPair(std::nullopt), InvalidPassphraseException)
                << n;
        }
    }
}

TEST(OpenSshPublicKeyLine, FormattingAndScanning) {
    SshKeyPair pair = VaskComponentManager::generateEd25519KeyPair();
    const SshPublicKey& key = *pair.getPublicKey();
    std::string line = SshKeyUtils::getFormattedKey(key, "");
    EXPECT_EQ(line.size(), std::string("ssh-ed25519 ").size() + 68);
    EXPECT_EQ(SshKeyUtils::getFormattedKey(key, "   "), line);
    EXPECT_EQ(SshKeyUtils::getFormattedKey(key, "work key"), line + " work key");

    EXPECT_EQ(SshKeyUtils::getPublicKey(line + "\n")->getEncoded(), key.getEncoded());
    OpenSSHPublicKeyFile withComment(bytes(line + "  laptop key"));
    EXPECT_TRUE(withComment.toPublicKey()->equals(key));
    EXPECT_EQ(withComment.getComment(), "laptop key");
    EXPECT_TRUE(OpenSSHPublicKeyFile::isFormatted(bytes("no-pty,no-agent-forwarding " + line)));
    EXPECT_FALSE(OpenSSHPublicKeyFile::isFormatted(bytes("ssh-ed25519")));
    EXPECT_FALSE(OpenSSHPublicKeyFile::isFormatted(bytes("ssh-unknown AAAA")));
    EXPECT_EQ(messageOf<IOException>([&] { SshKeyUtils::getPublicKey(line + "\n" + line); }),
              "Unable to parse key, format could not be identified");
    EXPECT_EQ(messageOf<IOException>([&] { OpenSSHPublicKeyFile(bytes(line + "\n" + line)).toPublicKey(); }),
              "Public key blob does not appear to be base64 encoded data");
    EXPECT_THROW(SshKeyUtils::getPublicKey("ssh-ed25519  " + line.substr(12)), IOException);
    // A very long blob token is checked without running out of stack.
    std::string longLine = "ssh-ed25519 " + std::string(400000, 'A');
    EXPECT_TRUE(OpenSSHPublicKeyFile::isFormatted(bytes(longLine)));
    EXPECT_FALSE(OpenSSHPublicKeyFile::isFormatted(bytes(longLine + "=A")));
    EXPECT_THROW(SshKeyUtils::getPublicKey(longLine), IOException);
}

TEST(KeyGeneration, NamesAndPrivateKeyFiles) {
    EXPECT_EQ(SshKeyPairGenerator::generateKeyPair("ssh-ed25519", 4096).getPublicKey()->getAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(SshKeyPairGenerator::generateKeyPair("ecdsa", 384).getPublicKey()->getAlgorithm(), "ecdsa-sha2-nistp384");
    EXPECT_EQ(SshKeyPairGenerator::generateKeyPair("RSA", 2048).getPublicKey()->getAlgorithm(), "ssh-rsa");
    EXPECT_EQ(messageOf<SshException>([] { SshKeyPairGenerator::generateKeyPair("Rsa", 2048); }), "Rsa is not supported");
    EXPECT_EQ(messageOf<SshException>([] { SshKeyPairGenerator::generateKeyPair("ecdsa", 255); }),
              "Unsupported size 255 for ECDSA key (256,384,521 supported)");

    quorlin::test::TempDir dir;
    std::string file = dir.file("id");
    files::writeAtomic(file, std::string(5000, 'x'));
    SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    SshKeyUtils::createPrivateKeyFile(pair, "", file);
    std::string text = files::readText(file);
    EXPECT_TRUE(text::startsWith(text, "-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_EQ(files::modeOf(file).value_or(0) & 0777, 0600u);
    EXPECT_TRUE(OpenSSHPrivateKeyFile(bytes(text)).toKeyPair(std::nullopt).equals(pair));

    // A symbolic link in the key's place is replaced, not followed.
    std::string victim = dir.file("victim");
    files::writeAtomic(victim, std::string("keep me"));
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    SshKeyUtils::createPrivateKeyFile(pair, "", link);
    EXPECT_EQ(files::readText(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PublicKeyBlobs, TruncatedAndOversizedBlobsOfEveryTypeFailCleanly) {
    SshKeyPair user = VaskComponentManager::generateEd25519KeyPair();
    std::vector<std::vector<std::uint8_t>> blobs = {
        VaskComponentManager::generateRsaKeyPair(2048).getPublicKey()->getEncoded(),
        dsaPair().getPublicKey()->getEncoded(),
        VaskComponentManager::generateEcdsaKeyPair(521).getPublicKey()->getEncoded(),
        user.getPublicKey()->getEncoded(),
        VaskComponentManager::generateEd448KeyPair().getPublicKey()->getEncoded(),
        makeCertificate(*user.getPublicKey(), user, user.getPublicKey()->getEncoded(), 1)};
    for (const auto& blob : blobs) {
        ByteArrayReader r(blob);
        SCOPED_TRACE(r.readString());
        EXPECT_EQ(SshPublicKeyFileFactory::decodeSSH2PublicKey(blob)->getEncoded(), blob);
        for (std::size_t n = 0; n < blob.size(); ++n) {
            std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<long>(n));
            EXPECT_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(cut), IOException) << n;
        }
        // A length field claiming 4 GiB.
        std::vector<std::uint8_t> huge = blob;
        std::size_t at = 4 + (static_cast<std::size_t>(huge[2]) << 8 | huge[3]);
        for (int i = 0; i < 4; ++i) huge[at + static_cast<std::size_t>(i)] = 0xff;
        EXPECT_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(huge), IOException);
    }
}

namespace {

// The key fields of a public key blob: everything after its name.
std::vector<std::uint8_t> keyFieldsOf(const SshPublicKey& key) {
    std::vector<std::uint8_t> blob = key.getEncoded();
    ByteArrayReader k(blob);
    k.readString();
    auto rest = k.remaining();
    return std::vector<std::uint8_t>(rest.begin(), rest.end());
}

// A certificate of type `type` over `keyFields`, signed by `ca` with `signing`, naming `caBlob` as
// the authority's key; `extension` is its one flag extension.
std::vector<std::uint8_t> signedCertificate(const std::string& type, const std::vector<std::uint8_t>& keyFields,
                                            SshKeyPair& ca, const std::vector<std::uint8_t>& caBlob,
                                            std::uint64_t validBefore, const std::string& signing,
                                            const std::string& extension = "permit-pty") {
    ByteArrayWriter w;
    w.writeString(type);
    w.writeBinaryString(std::vector<std::uint8_t>(32, 9));
    w.write(keyFields);
    w.writeUINT64(std::uint64_t{7});
    w.writeInt(1);
    w.writeString("id");
    ByteArrayWriter principals;
    principals.writeString("alice");
    w.writeBinaryString(principals.view());
    w.writeUINT64(std::uint64_t{0});
    w.writeUINT64(validBefore);
    w.writeInt(0);
    ByteArrayWriter extensions;
    extensions.writeString(extension);
    extensions.writeInt(0);
    w.writeBinaryString(extensions.view());
    w.writeString("");
    w.writeBinaryString(caBlob);
    std::vector<std::uint8_t> sig = ca.sign(w.view(), signing);
    w.writeBinaryString(sig);
    return w.toByteArray();
}

// An Ed25519 certificate of `key` signed by the Ed25519 `ca`, naming `caBlob` as the authority's key.
std::vector<std::uint8_t> makeCertificate(const SshPublicKey& key, SshKeyPair& ca, const std::vector<std::uint8_t>& caBlob,
                                          std::uint64_t validBefore) {
    return signedCertificate("ssh-ed25519-cert-v01@openssh.com", keyFieldsOf(key), ca, caBlob, validBefore,
                             "ssh-ed25519");
}

}  // namespace

TEST(Certificates, ForeverValidityAndAuthoritiesThatAreCertificates) {
    SshKeyPair user = VaskComponentManager::generateEd25519KeyPair();
    SshKeyPair ca = VaskComponentManager::generateEd25519KeyPair();
    std::vector<std::uint8_t> forever = makeCertificate(*user.getPublicKey(), ca, ca.getPublicKey()->getEncoded(),
                                                        0xFFFFFFFFFFFFFFFFull);
    auto cert = SshPublicKeyFileFactory::decodeSSH2PublicKey(forever);
    auto& c = dynamic_cast<OpenSshCertificate&>(*cert);
    EXPECT_EQ(c.getValidBeforeMillis(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(c.getValidBefore(), std::chrono::system_clock::time_point::max());
    EXPECT_EQ(c.getPrincipals(), std::vector<std::string>{"alice"});
    ASSERT_EQ(c.getExtensions().size(), 1u);
    EXPECT_TRUE(c.getExtensions()[0]->isFlag());
    EXPECT_EQ(cert->getEncoded(), forever);

    std::vector<std::uint8_t> dated = makeCertificate(*user.getPublicKey(), ca, ca.getPublicKey()->getEncoded(), 1700000000);
    EXPECT_EQ(dynamic_cast<OpenSshCertificate&>(*SshPublicKeyFileFactory::decodeSSH2PublicKey(dated)).getValidBeforeMillis(),
              1700000000000LL);

    // A certificate of the authority's own key, used as the authority of another: refused,
    // although its signature would verify through the certified key.
    std::vector<std::uint8_t> caCert = makeCertificate(*ca.getPublicKey(), ca, ca.getPublicKey()->getEncoded(), 1);
    std::vector<std::uint8_t> nested = makeCertificate(*user.getPublicKey(), ca, caCert, 1);
    try {
        SshPublicKeyFileFactory::decodeSSH2PublicKey(nested);
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_EQ(messageOf(e.getCause()), "Failed to obtain certificate key instance from Vask");
    }
}

namespace {

// A DER SEQUENCE of INTEGERs: the traditional PEM bodies of RSA and DSA keys.
std::vector<std::uint8_t> derIntegers(std::initializer_list<BigInteger> values) {
    SimpleASNWriter content;
    for (const auto& v : values) {
        std::vector<std::uint8_t> b = v.toTwosComplement();
        content.writeByte(0x02);
        content.writeData(b);
    }
    std::vector<std::uint8_t> c = content.toByteArray();
    SimpleASNWriter seq;
    seq.writeByte(0x30);
    seq.writeData(c);
    return seq.toByteArray();
}

template <typename F>
std::string mismatch(F&& f) {
    return messageOf<KeyPairMismatchException>(std::forward<F>(f));
}

SshKeyPair readOpenSsh(const std::vector<std::uint8_t>& pem) { return OpenSSHPrivateKeyFile(pem).toKeyPair(std::nullopt); }

BigInteger bn(const SshPrivateKey& key, const char* name) {
    return vask::getBn(vask::share(const_cast<SshPrivateKey&>(key).getVaskPrivateKey()), name);
}

// A number of exactly `bits` bits, odd.
BigInteger numberOfBits(int bits) {
    std::vector<std::uint8_t> b = SecureRandom::bytes(static_cast<std::size_t>((bits + 7) / 8));
    b[0] &= static_cast<std::uint8_t>(0xFF >> ((8 - bits % 8) % 8));
    b[0] |= static_cast<std::uint8_t>(0x80 >> ((8 - bits % 8) % 8));
    b.back() |= 1;
    return BigInteger::fromUnsigned(b);
}

std::string chainOf(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return formatErrorChain(std::current_exception());
    }
    return "accepted";
}

}  // namespace

// A file whose public key is another key's than its private key's cannot sign for its own public
// key; like ssh-keygen, the reader refuses it.
TEST(KeyPairCheck, OpenSshFilesWhosePublicKeyIsAnothersAreRefused) {
    auto pairs = [](int i) -> SshKeyPair {
        switch (i) {
            case 0: return VaskComponentManager::generateRsaKeyPair(2048);
            case 1: return dsaPair();
            case 2: return VaskComponentManager::generateEcdsaKeyPair(256);
            case 3: return VaskComponentManager::generateEd25519KeyPair();
            default: return VaskComponentManager::generateEd448KeyPair();
        }
    };
    for (int i = 0; i < 5; ++i) {
        SshKeyPair a = pairs(i), b = pairs(i);
        SCOPED_TRACE(a.getPublicKey()->getAlgorithm());
        OpenSshPayload file(OpenSSHPrivateKeyFile(a, "", "").getFormattedKey());
        EXPECT_TRUE(samePair(a, readOpenSsh(file.pem())));
        file.publicBlob = b.getPublicKey()->getEncoded();
        EXPECT_EQ(mismatch([&] { readOpenSsh(file.pem()); }), KeyPairMismatchException::DEFAULT_MESSAGE);
    }
    // The copies of the public key in an Edwards-curve section count too: the field before the
    // private key and the half after the seed.
    SshKeyPair a = VaskComponentManager::generateEd25519KeyPair(), b = VaskComponentManager::generateEd25519KeyPair();
    const std::vector<std::uint8_t> seed = dynamic_cast<const AbstractEdDsaPrivateKeyVask&>(*a.getPrivateKey()).getSeed();
    const std::vector<std::uint8_t> pa = vask::rawPublic(vask::share(a.getPublicKey()->getVaskPublicKey()));
    const std::vector<std::uint8_t> pb = vask::rawPublic(vask::share(b.getPublicKey()->getVaskPublicKey()));
    auto edFile = [&](const std::vector<std::uint8_t>& field, const std::vector<std::uint8_t>& half) {
        std::vector<std::uint8_t> k = seed;
        k.insert(k.end(), half.begin(), half.end());
        return OpenSshPayload(a.getPublicKey()->getEncoded(), privateSection([&](ByteArrayWriter& s) {
                                  s.writeString("ssh-ed25519");
                                  s.writeBinaryString(field);
                                  s.writeBinaryString(k);
                              }))
            .pem();
    };
    EXPECT_TRUE(samePair(a, readOpenSsh(edFile(pa, pa))));
    EXPECT_EQ(mismatch([&] { readOpenSsh(edFile(pb, pa)); }), KeyPairMismatchException::DEFAULT_MESSAGE);
    EXPECT_EQ(mismatch([&] { readOpenSsh(edFile(pa, pb)); }), KeyPairMismatchException::DEFAULT_MESSAGE);
}

TEST(KeyPairCheck, TraditionalPemBodiesMustHoldOneKey) {
    // RSA: the factors of another modulus, or a private exponent that does not invert e.
    SshKeyPair rsa = VaskComponentManager::generateRsaKeyPair(2048), other = VaskComponentManager::generateRsaKeyPair(2048);
    const auto& k = *rsa.getPrivateKey();
    const BigInteger n = bn(k, "n"), e = bn(k, "e"), d = bn(k, "d"), p = bn(k, "rsa-factor1"), q = bn(k, "rsa-factor2"),
                     dp = bn(k, "rsa-exponent1"), dq = bn(k, "rsa-exponent2"), qi = bn(k, "rsa-coefficient1");
    auto rsaPem = [&](const BigInteger& modulus, const BigInteger& exponent) {
        return pemOf("RSA PRIVATE KEY", derIntegers({BigInteger::zero(), modulus, e, exponent, p, q, dp, dq, qi}));
    };
    EXPECT_TRUE(samePair(rsa, readOpenSsh(rsaPem(n, d))));
    EXPECT_EQ(mismatch([&] { readOpenSsh(rsaPem(bn(*other.getPrivateKey(), "n"), d)); }),
              KeyPairMismatchException::DEFAULT_MESSAGE);
    EXPECT_EQ(mismatch([&] { readOpenSsh(rsaPem(n, d.add(BigInteger(2)))); }), KeyPairMismatchException::DEFAULT_MESSAGE);

    // DSA: the public value of another private value.
    SshKeyPair dsa = dsaPair();
    const auto& dk = *dsa.getPrivateKey();
    const BigInteger dp_ = bn(dk, "p"), dq_ = bn(dk, "q"), g = bn(dk, "g"), x = bn(dk, "priv"), y = bn(dk, "pub");
    auto dsaPem = [&](const BigInteger& pub) {
        return pemOf("DSA PRIVATE KEY", derIntegers({BigInteger::zero(), dp_, dq_, g, pub, x}));
    };
    EXPECT_TRUE(samePair(dsa, readOpenSsh(dsaPem(y))));
    EXPECT_EQ(mismatch([&] { readOpenSsh(dsaPem(g.modPow(x.add(BigInteger::one()), dp_))); }),
              KeyPairMismatchException::DEFAULT_MESSAGE);

    // EC: another key's point in the public key element (the last 65 bytes of a P-256 body).
    SshKeyPair ec = VaskComponentManager::generateEcdsaKeyPair(256), ec2 = VaskComponentManager::generateEcdsaKeyPair(256);
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(ec.getPrivateKey()->getVaskPrivateKey(), &der);
    ASSERT_GT(len, 65);
    std::vector<std::uint8_t> body(der, der + len);
    OPENSSL_free(der);
    EXPECT_TRUE(samePair(ec, readOpenSsh(pemOf("EC PRIVATE KEY", body))));
    const std::vector<std::uint8_t> point = vask::ecPublicPoint(vask::share(ec2.getPublicKey()->getVaskPublicKey()));
    ASSERT_EQ(point.size(), 65u);
    std::copy(point.begin(), point.end(), body.end() - 65);
    EXPECT_EQ(mismatch([&] { readOpenSsh(pemOf("EC PRIVATE KEY", body)); }), KeyPairMismatchException::DEFAULT_MESSAGE);
}

// RSA moduli over 16384 bits and DSA primes over 10000 bits are refused wherever a key is read,
// before any arithmetic on them; keys at the limits are read.
TEST(KeySizeLimits, OpenSshPemBlobsAndCertificatesRefuseOversizedKeys) {
    const std::string rsaLimit = "RSA key of 16392 bits exceeds the limit of 16384 bits";
    const std::string dsaLimit = "DSA key of 10008 bits exceeds the limit of 10000 bits";
    const BigInteger e(65537), bigN = numberOfBits(16392), p = numberOfBits(8200), q = numberOfBits(8192);
    auto rsaBlob = [&](const BigInteger& n) {
        ByteArrayWriter w;
        w.writeString("ssh-rsa");
        w.writeBigInteger(e);
        w.writeBigInteger(n);
        return w.toByteArray();
    };
    const BigInteger bigP = numberOfBits(10008), dsaQ = numberOfBits(160), g = BigInteger(2), y = numberOfBits(1000);
    auto dsaBlob = [&](const BigInteger& prime) {
        ByteArrayWriter w;
        w.writeString("ssh-dss");
        for (const auto* v : {&prime, &dsaQ, &g, &y}) w.writeBigInteger(*v);
        return w.toByteArray();
    };
    auto decode = [](const std::vector<std::uint8_t>& blob) { SshPublicKeyFileFactory::decodeSSH2PublicKey(blob); };

    EXPECT_NE(chainOf([&] { decode(rsaBlob(bigN)); }).find(rsaLimit), std::string::npos);
    EXPECT_NE(chainOf([&] { decode(dsaBlob(bigP)); }).find(dsaLimit), std::string::npos);
    EXPECT_EQ(chainOf([&] { decode(rsaBlob(numberOfBits(16384))); }), "accepted");
    EXPECT_EQ(chainOf([&] { decode(dsaBlob(numberOfBits(10000))); }), "accepted");

    // An OpenSSH private key of that modulus (beside a public key within the limit): refused
    // before d mod (p - 1) is computed.
    SshKeyPair small = VaskComponentManager::generateRsaKeyPair(2048);
    const std::vector<std::uint8_t> rsaFile = OpenSshPayload(small.getPublicKey()->getEncoded(),
                                                             privateSection([&](ByteArrayWriter& s) {
                                                                 s.writeString("ssh-rsa");
                                                                 for (const auto* v : {&bigN, &e, &bigN, &p, &p, &q})
                                                                     s.writeBigInteger(*v);
                                                             })).pem();
    EXPECT_NE(chainOf([&] { readOpenSsh(rsaFile); }).find(rsaLimit), std::string::npos);
    EXPECT_NE(chainOf([&] {
                  readOpenSsh(pemOf("RSA PRIVATE KEY", derIntegers({BigInteger::zero(), bigN, e, bigN, p, q, p, q, p})));
              }).find(rsaLimit),
              std::string::npos);
    EXPECT_NE(chainOf([&] {
                  readOpenSsh(pemOf("DSA PRIVATE KEY", derIntegers({BigInteger::zero(), bigP, dsaQ, g, y, dsaQ})));
              }).find(dsaLimit),
              std::string::npos);

    // Certificates: the certified key and the authority's key.
    SshKeyPair ca = VaskComponentManager::generateEd25519KeyPair();
    std::vector<std::uint8_t> fields = rsaBlob(bigN);
    fields.erase(fields.begin(), fields.begin() + 11);
    EXPECT_NE(chainOf([&] {
                  decode(signedCertificate("ssh-rsa-cert-v01@openssh.com", fields, ca, ca.getPublicKey()->getEncoded(), 1,
                                           "ssh-ed25519"));
              }).find(rsaLimit),
              std::string::npos);
    SshKeyPair user = VaskComponentManager::generateEd25519KeyPair();
    EXPECT_NE(chainOf([&] {
                  decode(signedCertificate("ssh-ed25519-cert-v01@openssh.com", keyFieldsOf(*user.getPublicKey()), ca,
                                           rsaBlob(bigN), 1, "ssh-ed25519"));
              }).find(rsaLimit),
              std::string::npos);
}

// Ed448 keys go out as OpenSSH and puttygen write them, the 57-byte seed followed by the public
// key; the seed alone is read too.
TEST(OpenSshPrivateKeyFile, Ed448KeysAreWrittenWithSeedAndPublicKey) {
    SshKeyPair pair = VaskComponentManager::generateEd448KeyPair();
    OpenSshPayload file(OpenSSHPrivateKeyFile(pair, "", "").getFormattedKey());
    ByteArrayReader s(file.section);
    s.readInt();
    s.readInt();
    EXPECT_EQ(s.readString(), "ssh-ed448");
    const std::vector<std::uint8_t> a = s.readBinaryString(), k = s.readBinaryString();
    const std::vector<std::uint8_t> seed = dynamic_cast<const AbstractEdDsaPrivateKeyVask&>(*pair.getPrivateKey()).getSeed();
    ASSERT_EQ(a.size(), 57u);
    ASSERT_EQ(k.size(), 114u);
    EXPECT_EQ(std::vector<std::uint8_t>(k.begin(), k.begin() + 57), seed);
    EXPECT_EQ(std::vector<std::uint8_t>(k.begin() + 57, k.end()), a);
    EXPECT_TRUE(samePair(pair, readOpenSsh(file.pem())));

    const std::vector<std::uint8_t> seedOnly = OpenSshPayload(pair.getPublicKey()->getEncoded(),
                                                              privateSection([&](ByteArrayWriter& w) {
                                                                  w.writeString("ssh-ed448");
                                                                  w.writeBinaryString(a);
                                                                  w.writeBinaryString(seed);
                                                              })).pem();
    EXPECT_TRUE(samePair(pair, readOpenSsh(seedOnly)));
}

namespace {

// The blob with the first `from` after byte `after` replaced by `to` (of the same length).
std::vector<std::uint8_t> replaced(std::vector<std::uint8_t> blob, const std::string& from, const std::string& to,
                                   std::size_t after = 0) {
    auto at = std::search(blob.begin() + static_cast<long>(after), blob.end(), from.begin(), from.end());
    EXPECT_NE(at, blob.end()) << from;
    if (at != blob.end()) std::copy(to.begin(), to.end(), at);
    return blob;
}

std::string refusal(const std::vector<std::uint8_t>& blob) {
    return chainOf([&] { SshPublicKeyFileFactory::decodeSSH2PublicKey(blob); });
}

}  // namespace

// A certificate is checked over the bytes it was signed as, which are also what it encodes to;
// names inside it must be the ones its types imply.
TEST(Certificates, NamesAreComparedAndTheSignedBytesKept) {
    SshKeyPair user = VaskComponentManager::generateEcdsaKeyPair(256), ca = VaskComponentManager::generateEcdsaKeyPair(256);
    const std::string type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
    const std::vector<std::uint8_t> caBlob = ca.getPublicKey()->getEncoded();
    const std::vector<std::uint8_t> cert =
        signedCertificate(type, keyFieldsOf(*user.getPublicKey()), ca, caBlob, 1, "ecdsa-sha2-nistp256");
    auto decoded = SshPublicKeyFileFactory::decodeSSH2PublicKey(cert);
    EXPECT_EQ(decoded->getEncoded(), cert);
    std::vector<std::uint8_t> trailing = cert;
    trailing.push_back(0);
    EXPECT_EQ(SshPublicKeyFileFactory::decodeSSH2PublicKey(trailing)->getEncoded(), cert);

    // The certified key's curve identifier: signed as "nistp384", and changed after signing.
    std::vector<std::uint8_t> fields384 = replaced(keyFieldsOf(*user.getPublicKey()), "nistp256", "nistp384");
    EXPECT_NE(refusal(signedCertificate(type, fields384, ca, caBlob, 1, "ecdsa-sha2-nistp256"))
                  .find("The curve identifier nistp384 does not match ecdsa-sha2-nistp256"),
              std::string::npos);
    const std::size_t afterName = 4 + type.size();
    EXPECT_NE(refusal(replaced(cert, "nistp256", "nistp384", afterName)), "accepted");
    // The authority's curve identifier, changed after signing, and signed that way.
    const std::size_t caAt = static_cast<std::size_t>(
        std::search(cert.begin(), cert.end(), caBlob.begin(), caBlob.end()) - cert.begin());
    EXPECT_NE(refusal(replaced(cert, "nistp256", "nistp384", caAt + 4 + 19)), "accepted");
    EXPECT_NE(refusal(signedCertificate(type, keyFieldsOf(*user.getPublicKey()), ca,
                                        replaced(caBlob, "nistp256", "nistp384", 4 + 19), 1, "ecdsa-sha2-nistp256")),
              "accepted");

    // The algorithm named inside an Ed25519 authority's signature blob.
    SshKeyPair edCa = VaskComponentManager::generateEd25519KeyPair();
    const std::vector<std::uint8_t> edCaCert =
        signedCertificate(type, keyFieldsOf(*user.getPublicKey()), edCa, edCa.getPublicKey()->getEncoded(), 1, "ssh-ed25519");
    EXPECT_EQ(refusal(edCaCert), "accepted");
    const std::size_t sigAt = edCaCert.size() - (4 + 4 + 11 + 4 + 64);
    EXPECT_NE(refusal(replaced(edCaCert, "ssh-ed25519", "ssh-ed25518", sigAt)), "accepted");

    // Fields that would not encode as they were signed: an extension name with blanks around it.
    EXPECT_NE(refusal(signedCertificate(type, keyFieldsOf(*user.getPublicKey()), ca, caBlob, 1, "ecdsa-sha2-nistp256",
                                        " permit-pty "))
                  .find("The certificate's fields do not encode as they were signed"),
              std::string::npos);
}
