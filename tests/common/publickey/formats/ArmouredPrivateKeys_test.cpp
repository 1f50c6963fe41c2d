// The SSH2 encrypted and the library's own private key files, over key material made with the
// cryptography provider directly and bodies encrypted here.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/QuorlinPrivateKeyFile.h"
#include "common/publickey/SECSHPublicKeyFile.h"
#include "common/publickey/SSHCOMPrivateKeyFile.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/publickey/putty/PuTTYPrivateKeyFile.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/KeyPairCheck.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/Base64.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayWriter.h"
#include "support/Bytes.h"

using namespace quorlin::common;

namespace {

using Bytes = std::vector<std::uint8_t>;
using quorlin::test::bytes;

BigInteger param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    return BigInteger::adopt(bn);
}

struct Rsa {
    BigInteger n, e, d;
};
struct Dsa {
    BigInteger p, q, g, x, y;
};

const Rsa& rsa() {
    static const Rsa key = [] {
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        Rsa r{param(k, OSSL_PKEY_PARAM_RSA_N), param(k, OSSL_PKEY_PARAM_RSA_E), param(k, OSSL_PKEY_PARAM_RSA_D)};
        EVP_PKEY_free(k);
        return r;
    }();
    return key;
}

const Dsa& dsa() {
    static const Dsa key = [] {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* params = nullptr;
        EVP_PKEY_paramgen_init(pctx);
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
        EVP_PKEY_paramgen(pctx, &params);
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_keygen(kctx, &k);
        Dsa r{param(k, OSSL_PKEY_PARAM_FFC_P), param(k, OSSL_PKEY_PARAM_FFC_Q), param(k, OSSL_PKEY_PARAM_FFC_G),
              param(k, OSSL_PKEY_PARAM_PRIV_KEY), param(k, OSSL_PKEY_PARAM_PUB_KEY)};
        EVP_PKEY_free(k);
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
        EVP_PKEY_CTX_free(pctx);
        return r;
    }();
    return key;
}

Bytes rsaPublicBlob() {
    ByteArrayWriter w;
    w.writeString("ssh-rsa");
    w.writeBigInteger(rsa().e);
    w.writeBigInteger(rsa().n);
    return w.toByteArray();
}

Bytes dsaPublicBlob() {
    ByteArrayWriter w;
    w.writeString("ssh-dss");
    for (const auto* v : {&dsa().p, &dsa().q, &dsa().g, &dsa().y}) w.writeBigInteger(*v);
    return w.toByteArray();
}

void expectPair(const SshKeyPair& pair, const Bytes& publicBlob, const char* signing) {
    ASSERT_TRUE(pair.getPublicKey() && pair.getPrivateKey());
    EXPECT_EQ(pair.getPublicKey()->getEncoded(), publicBlob);
    const Bytes data = {4, 5, 6};
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(const_cast<SshKeyPair&>(pair).sign(data, signing), data));
}

// MD5(P) || MD5(P || MD5(P)), computed independently of the library's digest registry.
Bytes passphraseKey(const std::string& passphrase) {
    auto md5 = [](const Bytes& in) {
        Bytes out(16);
        unsigned int len = 0;
        EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr);
        return out;
    };
    Bytes p = bytes(passphrase);
    Bytes k1 = md5(p);
    Bytes pk = p;
    pk.insert(pk.end(), k1.begin(), k1.end());
    Bytes k2 = md5(pk);
    k1.insert(k1.end(), k2.begin(), k2.end());
    return k1;
}

Bytes tripleDesEncrypt(Bytes data, const std::string& passphrase, const Bytes& iv) {
    while (data.size() % 8) data.push_back(0);
    TripleDesCbc cipher;
    cipher.init(SshCipher::ENCRYPT_MODE, iv, passphraseKey(passphrase));
    cipher.transformInPlace(data);
    return data;
}

ComponentFactory<SshCipher> tripleDes() {
    ComponentFactory<SshCipher> ciphers;
    ciphers.add(std::make_shared<TripleDesCbc::TripleDesCbcFactory>());
    return ciphers;
}

std::string armour(const char* begin, const char* end, const Bytes& blob) {
    return std::string(begin) + "\nComment: \"test key\"\n" + Base64::encodeBytes(blob, false) + "\n" + end + "\n";
}

// --- SSH2 encrypted private key file ---

void writeMpint32(ByteArrayWriter& w, const BigInteger& v) {
    w.writeInt(v.bitLength());
    w.write(v.toUnsigned());
}

Bytes sshcomKeyData(const std::string& keyType, std::int64_t dsaLeading = 0) {
    ByteArrayWriter w;
    w.writeInt(0xdeadbeef);  // data length, not checked
    if (keyType.rfind("dl-modp", 0) == 0) {
        w.writeInt(dsaLeading);
        for (const auto* v : {&dsa().p, &dsa().g, &dsa().q, &dsa().y, &dsa().x}) writeMpint32(w, *v);
    } else {
        for (const auto* v : {&rsa().e, &rsa().d, &rsa().n}) writeMpint32(w, *v);
    }
    return w.toByteArray();
}

std::string sshcomFile(const std::string& keyType, const std::string& cipher, const Bytes& keyData,
                       std::int64_t magic = SSHCOMPrivateKeyFile::MAGIC) {
    ByteArrayWriter w;
    w.writeInt(magic);
    w.writeInt(12345);  // total length, not checked
    w.writeString(keyType);
    w.writeString(cipher);
    w.writeBinaryString(keyData);
    return armour(SSHCOMPrivateKeyFile::BEGIN, SSHCOMPrivateKeyFile::END, w.toByteArray());
}

std::string outcome(SshPrivateKeyFile& file, const std::optional<std::string>& passphrase,
                    const ComponentFactory<SshCipher>& ciphers) {
    try {
        if (auto* f = dynamic_cast<SSHCOMPrivateKeyFile*>(&file)) f->toKeyPair(passphrase, ciphers);
        if (auto* f = dynamic_cast<QuorlinPrivateKeyFile*>(&file)) f->toKeyPair(passphrase, ciphers);
        return "ok";
    } catch (const InvalidPassphraseException& e) {
        return "passphrase: " + e.getMessage().value_or("");
    } catch (const SshIOException& e) {
        return "ssh: " + e.getRealException().getMessage().value_or("");
    } catch (const IOException& e) {
        return "io: " + e.getMessage().value_or("");
    }
}

}  // namespace

TEST(SSHCOMPrivateKeyFile, ReadsPlainAndEncryptedRsaAndDsa) {
    const std::string pw = "ssh2 secret";
    const Bytes zeroIv(8, 0);
    const std::string rsaType = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
    const std::string dsaType = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";

    SSHCOMPrivateKeyFile rsaPlain(bytes(sshcomFile(rsaType, "none", sshcomKeyData(rsaType))));
    expectPair(rsaPlain.toKeyPair(std::nullopt), rsaPublicBlob(), "rsa-sha2-256");
    SSHCOMPrivateKeyFile dsaPlain(bytes(sshcomFile(dsaType, "none", sshcomKeyData(dsaType))));
    expectPair(dsaPlain.toKeyPair(std::nullopt), dsaPublicBlob(), "ssh-dss");

    SSHCOMPrivateKeyFile rsaEnc(
        bytes(sshcomFile(rsaType, "3des-cbc", tripleDesEncrypt(sshcomKeyData(rsaType), pw, zeroIv))));
    expectPair(rsaEnc.toKeyPair(pw, tripleDes()), rsaPublicBlob(), "ssh-rsa");
    SSHCOMPrivateKeyFile dsaEnc(
        bytes(sshcomFile(dsaType, "3des-cbc", tripleDesEncrypt(sshcomKeyData(dsaType), pw, zeroIv))));
    expectPair(dsaEnc.toKeyPair(pw, tripleDes()), dsaPublicBlob(), "ssh-dss");
    // Two calls give two independent pairs of one key.
    auto a = dsaEnc.toKeyPair(pw, tripleDes());
    auto b = dsaEnc.toKeyPair(pw, tripleDes());
    EXPECT_NE(a.getPrivateKey().get(), b.getPrivateKey().get());
    EXPECT_TRUE(a == b);

    EXPECT_EQ(outcome(dsaEnc, std::string("wrong"), tripleDes()),
              "passphrase: The passphrase supplied was invalid!");
    EXPECT_EQ(outcome(dsaEnc, pw, ComponentManager::getInstance().supportedSsh2CiphersCS()),
              "ssh: 3des-cbc is not supported");
}

TEST(SSHCOMPrivateKeyFile, RefusesWhatTheFormatDoesNotHold) {
    const std::string rsaType = "if-modn{sign{rsa}}";
    const std::string dsaType = "dl-modp{sign{dsa}}";
    const std::string bad = "io: Bad SSH2 private key format!";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"cipher in upper case", sshcomFile(rsaType, "NONE", sshcomKeyData(rsaType)),
         "io: The cipher type NONE is not supported in the SSH2 private key format"},
        {"3des in upper case", sshcomFile(rsaType, "3DES-CBC", sshcomKeyData(rsaType)),
         "io: The cipher type 3DES-CBC is not supported in the SSH2 private key format"},
        {"wrong magic", sshcomFile(rsaType, "none", sshcomKeyData(rsaType), 0x3f6ff9ea),
         "io: Invalid SSH2 encrypted private key: the magic number was not found"},
        {"DSA with a leading value", sshcomFile(dsaType, "none", sshcomKeyData(dsaType, 1)), bad},
        {"unsupported key type", sshcomFile("ec-modp{sign{ecdsa}}", "none", sshcomKeyData(rsaType)), bad},
        {"key data ends early", sshcomFile(rsaType, "none", Bytes{0, 0, 0, 1, 0, 0, 8, 0, 1}), bad},
    };
    for (const auto& c : cases) {
        SSHCOMPrivateKeyFile file(bytes(c.text));
        EXPECT_EQ(outcome(file, std::nullopt, tripleDes()), c.expected) << c.name;
    }
    // The replaced failure, naming the key type, goes to standard error.
    SSHCOMPrivateKeyFile unsupported(bytes(cases[4].text));
    testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(unsupported, std::nullopt, tripleDes()), bad);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ec-modp{sign{ecdsa}}"), std::string::npos);
    // The same leading-value DSA body, encrypted, is reported as a wrong passphrase.
    SSHCOMPrivateKeyFile enc(bytes(sshcomFile(dsaType, "3des-cbc",
                                              tripleDesEncrypt(sshcomKeyData(dsaType, 1), "pw", Bytes(8, 0)))));
    EXPECT_EQ(outcome(enc, std::string("pw"), tripleDes()), "passphrase: The passphrase supplied was invalid!");

    EXPECT_THROW(SSHCOMPrivateKeyFile(bytes("---- BEGIN SSH2 PUBLIC KEY ----\nAAAA\n---- END SSH2 PUBLIC KEY ----\n")),
                 IOException);
}

// --- the library's own format ---

namespace {

Bytes quorlinKeyBlob(const std::string& algorithm) {
    ByteArrayWriter w;
    w.writeString(algorithm);
    if (algorithm == "ssh-dss")
        for (const auto* v : {&dsa().p, &dsa().q, &dsa().g, &dsa().x}) w.writeBigInteger(*v);
    else
        for (const auto* v : {&rsa().e, &rsa().n, &rsa().d}) w.writeBigInteger(*v);
    return w.toByteArray();
}

// cipher "none": the plain layout; "3des-cbc" in any case: encrypted, with a stored IV when exactly
// "3DES-CBC".
std::string quorlinFile(const std::string& cipher, const Bytes& keyBlob, const std::string& passphrase = "",
                        std::uint32_t check = QuorlinPrivateKeyFile::CHECK_VALUE) {
    ByteArrayWriter w;
    w.writeString(cipher);
    if (cipher == "none") {
        w.writeBinaryString(keyBlob);
    } else {
        Bytes iv(8, 0);
        if (cipher == "3DES-CBC") {
            iv = {9, 8, 7, 6, 5, 4, 3, 2};
            w.write(iv);
        }
        ByteArrayWriter body;
        body.writeInt(check);
        body.writeBinaryString(keyBlob);
        w.writeBinaryString(tripleDesEncrypt(body.toByteArray(), passphrase, iv));
    }
    return armour(QuorlinPrivateKeyFile::BEGIN, QuorlinPrivateKeyFile::END, w.toByteArray());
}

}  // namespace

TEST(QuorlinPrivateKeyFile, ReadsEveryLayout) {
    const std::string pw = "own format";
    for (const std::string cipher : {"none", "3des-cbc", "3DES-CBC", "3Des-Cbc"}) {
        QuorlinPrivateKeyFile dsaFile(bytes(quorlinFile(cipher, quorlinKeyBlob("ssh-dss"), pw)));
        // y is not stored: it is computed as g^x mod p.
        expectPair(dsaFile.toKeyPair(pw, tripleDes()), dsaPublicBlob(), "ssh-dss");
        QuorlinPrivateKeyFile rsaFile(bytes(quorlinFile(cipher, quorlinKeyBlob("ssh-rsa"), pw)));
        expectPair(rsaFile.toKeyPair(pw, tripleDes()), rsaPublicBlob(), "rsa-sha2-512");
        if (cipher != "none") {
            EXPECT_EQ(outcome(rsaFile, std::string("wrong"), tripleDes()),
                      "passphrase: The passphrase supplied was invalid!")
                << cipher;
            EXPECT_EQ(outcome(rsaFile, pw, ComponentManager::getInstance().supportedSsh2CiphersCS()),
                      "ssh: 3des-cbc is not supported")
                << cipher;
        }
    }
    // Plain files need no cipher and no passphrase.
    QuorlinPrivateKeyFile plain(bytes(quorlinFile("none", quorlinKeyBlob("ssh-rsa"))));
    expectPair(plain.toKeyPair(std::nullopt), rsaPublicBlob(), "ssh-rsa");
    // getFormattedKey re-armours the decoded blob with the headers read.
    QuorlinPrivateKeyFile again(plain.getFormattedKey());
    EXPECT_EQ(again.getHeaderValue("Comment"), "\"test key\"");
    expectPair(again.toKeyPair(std::nullopt), rsaPublicBlob(), "ssh-rsa");
}

TEST(QuorlinPrivateKeyFile, RefusesBadContent) {
    QuorlinPrivateKeyFile upper(bytes(quorlinFile("none", quorlinKeyBlob("SSH-RSA"))));
    EXPECT_EQ(outcome(upper, std::nullopt, tripleDes()), "io: Unsupported private key algorithm type SSH-RSA");
    // A body encrypted with the right key but another check value.
    QuorlinPrivateKeyFile check(bytes(quorlinFile("3des-cbc", quorlinKeyBlob("ssh-rsa"), "pw", 0x12345678)));
    EXPECT_EQ(outcome(check, std::string("pw"), tripleDes()), "passphrase: The passphrase supplied was invalid!");
    // A blob that ends early.
    QuorlinPrivateKeyFile cut(bytes(armour(QuorlinPrivateKeyFile::BEGIN, QuorlinPrivateKeyFile::END,
                                           Bytes{0, 0, 0, 4, 'n', 'o', 'n', 'e', 0, 0, 0, 9, 1})));
    EXPECT_THROW(cut.toKeyPair(std::nullopt), IOException);
    EXPECT_THROW(QuorlinPrivateKeyFile(bytes(std::string(QuorlinPrivateKeyFile::BEGIN) + "\nAAAA\n")), IOException);
}

TEST(SECSHPublicKeyFile, ChecksTheBlobAndRendersTheFile) {
    const auto blob = rsaPublicBlob();
    const std::string text = armour(SECSHPublicKeyFile::BEGIN, SECSHPublicKeyFile::END, blob);
    SECSHPublicKeyFile file(bytes(text));
    EXPECT_EQ(file.getKeyBlob(), blob);
    EXPECT_EQ(file.toString(), text);
    auto first = file.toPublicKey();
    auto second = file.toPublicKey();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->getEncoded(), blob);

    ByteArrayWriter unknown;
    unknown.writeString("ssh-unknown");
    unknown.writeInt(1);
    EXPECT_THROW(SECSHPublicKeyFile(bytes(armour(SECSHPublicKeyFile::BEGIN, SECSHPublicKeyFile::END,
                                                 unknown.toByteArray()))),
                 SshIOException);
    auto damaged = blob;
    damaged.resize(damaged.size() - 10);
    EXPECT_THROW(SECSHPublicKeyFile(bytes(armour(SECSHPublicKeyFile::BEGIN, SECSHPublicKeyFile::END, damaged))),
                 IOException);
}

TEST(KeyFileRecognition, FindsTheArmouredAndPuTTYFormats) {
    const std::string quorlin = quorlinFile("none", quorlinKeyBlob("ssh-rsa"));
    const std::string sshcom = sshcomFile("if-modn{sign{rsa}}", "none", sshcomKeyData("if-modn{sign{rsa}}"));
    const std::string putty = "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n";
    const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

    auto parsed = [](const std::string& text) { return SshPrivateKeyFileFactory::parse(bytes(text)); };
    EXPECT_NE(dynamic_cast<QuorlinPrivateKeyFile*>(parsed(quorlin).get()), nullptr);
    EXPECT_NE(dynamic_cast<SSHCOMPrivateKeyFile*>(parsed(sshcom).get()), nullptr);
    EXPECT_NE(dynamic_cast<PuTTYPrivateKeyFile*>(parsed(putty).get()), nullptr);
    // First match wins: PEM before the armours, the armours before the PuTTY provider.
    EXPECT_EQ(dynamic_cast<SSHCOMPrivateKeyFile*>(parsed(pem + sshcom).get()), nullptr);
    EXPECT_NE(dynamic_cast<SSHCOMPrivateKeyFile*>(parsed(putty + sshcom).get()), nullptr);
    expectPair(parsed(quorlin)->toKeyPair(std::nullopt), rsaPublicBlob(), "ssh-rsa");

    const std::string rfc4716 = armour(SECSHPublicKeyFile::BEGIN, SECSHPublicKeyFile::END, dsaPublicBlob());
    auto file = SshPublicKeyFileFactory::parse(bytes(rfc4716));
    ASSERT_NE(dynamic_cast<SECSHPublicKeyFile*>(file.get()), nullptr);
    EXPECT_EQ(file->toPublicKey()->getEncoded(), dsaPublicBlob());
}

namespace {

// A number of exactly `bits` bits, odd, with a fixed pattern below the top bit.
BigInteger numberOfBits(int bits) {
    return BigInteger::one().shiftLeft(bits - 1).add(BigInteger(12345));
}

}  // namespace

// A DSA key whose stored y is not g^x mod p cannot sign for its own public key: refused (as a wrong
// passphrase when the file is encrypted, since the format has no check value).
TEST(SSHCOMPrivateKeyFile, RefusesADsaKeyWhosePublicValueIsAnothers) {
    const std::string dsaType = "dl-modp{sign{dsa}}";
    ByteArrayWriter w;
    w.writeInt(0);
    w.writeInt(0);
    const BigInteger otherY = dsa().g.modPow(dsa().x.add(BigInteger::one()), dsa().p);
    for (const auto* v : {&dsa().p, &dsa().g, &dsa().q, &otherY, &dsa().x}) writeMpint32(w, *v);
    SSHCOMPrivateKeyFile plain(bytes(sshcomFile(dsaType, "none", w.toByteArray())));
    EXPECT_THROW(plain.toKeyPair(std::nullopt), KeyPairMismatchException);
    SSHCOMPrivateKeyFile enc(bytes(sshcomFile(dsaType, "3des-cbc", tripleDesEncrypt(w.toByteArray(), "pw", Bytes(8, 0)))));
    EXPECT_EQ(outcome(enc, std::string("pw"), tripleDes()), "passphrase: The passphrase supplied was invalid!");
}

// RSA moduli over 16384 bits and DSA primes over 10000 bits are refused before any arithmetic:
// g^x mod p over a 65536-bit p took 86 seconds.
TEST(KeySizeLimits, ArmouredFormatsRefuseOversizedKeys) {
    const BigInteger bigP = numberOfBits(65536), bigN = numberOfBits(16392);
    const BigInteger q = numberOfBits(160), g(2), x = numberOfBits(65535), e(65537);
    ByteArrayWriter own;
    own.writeString("ssh-dss");
    for (const auto* v : {&bigP, &q, &g, &x}) own.writeBigInteger(*v);
    QuorlinPrivateKeyFile ownDsa(bytes(quorlinFile("none", own.toByteArray())));
    EXPECT_EQ(outcome(ownDsa, std::nullopt, tripleDes()), "io: DSA key of 65536 bits exceeds the limit of 10000 bits");
    ByteArrayWriter ownRsa;
    ownRsa.writeString("ssh-rsa");
    for (const auto* v : {&e, &bigN, &bigN}) ownRsa.writeBigInteger(*v);
    QuorlinPrivateKeyFile ownRsaFile(bytes(quorlinFile("none", ownRsa.toByteArray())));
    EXPECT_EQ(outcome(ownRsaFile, std::nullopt, tripleDes()), "ssh: RSA key of 16392 bits exceeds the limit of 16384 bits");

    // The SSH2 format reports every key it cannot build as a bad format; the refusal is quick.
    ByteArrayWriter rsaData, dsaData;
    rsaData.writeInt(0);
    for (const auto* v : {&e, &bigN, &bigN}) writeMpint32(rsaData, *v);
    dsaData.writeInt(0);
    dsaData.writeInt(0);
    for (const auto* v : {&bigP, &g, &q, &g, &x}) writeMpint32(dsaData, *v);
    testing::internal::CaptureStderr();
    SSHCOMPrivateKeyFile sshcomRsa(bytes(sshcomFile("if-modn{sign{rsa}}", "none", rsaData.toByteArray())));
    SSHCOMPrivateKeyFile sshcomDsa(bytes(sshcomFile("dl-modp{sign{dsa}}", "none", dsaData.toByteArray())));
    EXPECT_EQ(outcome(sshcomRsa, std::nullopt, tripleDes()), "io: Bad SSH2 private key format!");
    EXPECT_EQ(outcome(sshcomDsa, std::nullopt, tripleDes()), "io: Bad SSH2 private key format!");
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("RSA key of 16392 bits exceeds the limit of 16384 bits"), std::string::npos);
    EXPECT_NE(logged.find("DSA key of 65536 bits exceeds the limit of 10000 bits"), std::string::npos);
}
