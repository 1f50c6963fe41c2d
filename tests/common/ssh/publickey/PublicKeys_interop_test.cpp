// Keys, signatures, fingerprints and certificates against ssh-keygen: its keys and SSHSIG
// signatures verify with ours, ours verify with it, and fingerprints agree.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "KeyTestSupport.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Text.h"
#include "support/Bytes.h"
#include "support/KeyTypes.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace quorlin::common;
using quorlin::test::readTextFile;
using quorlin::test::runChecked;
using quorlin::test::runCommand;
using quorlin::test::TempDir;
using quorlin::test::writeTextFile;
using quorlin::test::bytes;

namespace {

// Cross-checks the key classes with the ssh-keygen program, passing keys, messages and signatures
// as files in a TempDir. Helpers take blobs out of public key lines, build and parse SSHSIG
// armour, and turn an ssh-keygen private key into an SshKeyPair. A signature covers the structure
// from sshsigSignedData, which holds a SHA-512 digest of the message, so both directions go
// through that builder. Its namespace, empty string and hash name have to match those sshsigArmour
// writes, or ssh-keygen rebuilds different data and rejects the signature.
std::vector<std::uint8_t> sha512(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> h(64);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), h.data(), &len, EVP_sha512(), nullptr);
    return h;
}

// The blob of the second field of a public key line.
std::vector<std::uint8_t> blobOfLine(const std::string& line) {
    // The fields are key type, base64 blob and comment; at(1) throws if the line has no second
    // field.
    auto fields = text::split(text::trim(line), " ", false);
    auto blob = Base64::decode(fields.at(1));
    if (!blob) throw std::runtime_error("bad base64 in " + line);
    return *blob;
}

// Builds the one-line form that ssh-keygen reads: type, base64 blob, then "ours" as the comment
// field.
std::string keyLine(const SshPublicKey& key) {
    return key.getAlgorithm() + " " + Base64::encodeBytes(key.getEncoded(), true) + " ours\n";
}

// The data an SSHSIG signature covers.
std::vector<std::uint8_t> sshsigSignedData(const std::string& ns, std::span<const std::uint8_t> message) {
    // Unlike the armoured container, the signed data has no version number and no public key. The
    // magic goes out with write, as six raw bytes without a length prefix, while every later field
    // is a length-prefixed string.
    ByteArrayWriter w;
    w.write(bytes("SSHSIG"));
    w.writeString(ns);
    w.writeString("");
    w.writeString("sha512");
    w.writeBinaryString(sha512(message));
    return w.toByteArray();
}

// The signature blob inside an armoured SSHSIG file.
std::vector<std::uint8_t> sshsigSignature(const std::string& armoured, std::vector<std::uint8_t>* publicKey) {
    std::string body;
    // Base64 as used here has no dashes, so looking for five of them drops just the BEGIN and END
    // lines.
    for (const auto& line : text::split(armoured, "\n", false))
        if (line.find("-----") == std::string::npos) body += text::trim(line);
    auto blob = Base64::decode(body);
    ByteArrayReader r(*blob);
    // The magic carries no length prefix, so it is read by its fixed size of six bytes.
    std::vector<std::uint8_t> magic(6);
    r.readFully(magic);
    EXPECT_EQ(std::string(magic.begin(), magic.end()), "SSHSIG");
    // The non-fatal EXPECT form is needed in this helper, because the ASSERT macros work only in
    // functions that return void.
    EXPECT_EQ(r.readInt(), 1);
    std::vector<std::uint8_t> pk = r.readBinaryString();
    if (publicKey) *publicKey = pk;
    // Namespace and reserved field: both are read and dropped to bring the reader to the hash
    // name.
    r.readString();
    r.readString();
    EXPECT_EQ(r.readString(), "sha512");
    // The result is itself a frame of algorithm name and raw signature, which is what
    // verifySignature gets in the tests.
    return r.readBinaryString();
}

// The inverse of sshsigSignature. The sig passed in must already be framed with its algorithm
// name, as SshKeyPair::sign returns it.
std::string sshsigArmour(const SshPublicKey& pub, const std::string& ns, const std::vector<std::uint8_t>& sig) {
    ByteArrayWriter w;
    w.write(bytes("SSHSIG"));
    w.writeInt(1);
    w.writeBinaryString(pub.getEncoded());
    w.writeString(ns);
    w.writeString("");
    w.writeString("sha512");
    w.writeBinaryString(sig);
    std::string b64 = Base64::encodeBytes(w.toByteArray(), true);
    std::string out = "-----BEGIN SSH SIGNATURE-----\n";
    // Wraps at 70 characters; substr shortens the last piece, so 150 characters become lines of
    // 70, 70 and 10.
    for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    return out + "-----END SSH SIGNATURE-----\n";
}

// The private key of an ssh-keygen key, rewritten by ssh-keygen as PEM and read with OpenSSL.
SshKeyPair pairFromPem(const std::string& keyFile, const quorlin::test::KeygenKeyType& t, std::shared_ptr<SshPublicKey> pub) {
    // The -p option rewrites keyFile in place, with the old and new passphrases both empty. PEM is
    // asked for because OpenSSL does not read OpenSSH's own private key format.
    runChecked({"ssh-keygen", "-q", "-p", "-m", "PEM", "-N", "", "-P", "", "-f", keyFile});
    std::string pem = readTextFile(keyFile);
    // The BIO reads straight from pem's memory without a copy, so pem has to stay alive and
    // unchanged until the key is parsed.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!k) throw std::runtime_error("cannot read " + keyFile);
    VaskKey key = vask::adopt(k);
    std::string type = t.type;
    std::shared_ptr<SshPrivateKey> priv;
    if (type == "rsa") {
        priv = std::make_shared<Ssh2RsaPrivateCrtKey>(key);
    } else if (type == "dsa") {
        // DSA keys are built from their five numbers, whereas the RSA and ECDSA classes take the
        // key handle itself.
        priv = std::make_shared<Ssh2DsaPrivateKey>(vask::getBn(key, "p"), vask::getBn(key, "q"), vask::getBn(key, "g"),
                                                   vask::getBn(key, "priv"), vask::getBn(key, "pub"));
    } else {
        // Any type other than rsa and dsa ends here, so callers must keep ed25519 away. Bits of
        // 256 give the curve name "nistp256".
        priv = std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(key, std::string("nistp") + t.bits);
    }
    return SshKeyPair(priv, pub);
}

bool openSshAccepts(const TempDir& dir, const SshPublicKey& pub, const std::vector<std::uint8_t>& sig,
                    const std::string& message) {
    // The file names are fixed, so a second call with the same directory overwrites the first
    // call's signature and message.
    writeTextFile(dir.file("ours.sig"), sshsigArmour(pub, "file", sig));
    writeTextFile(dir.file("msg"), message);
    // The shell is there for the input redirection, as ssh-keygen reads the message from standard
    // input. check-novalidate checks the signature without a list of allowed signers, and the
    // namespace after -n must equal the one that was signed. runCommand is used because a non-zero
    // exit is an answer here, not a failure of the test.
    auto r = runCommand({"sh", "-c", "ssh-keygen -Y check-novalidate -n file -s '" + dir.file("ours.sig") + "' < '" +
                                         dir.file("msg") + "'"});
    return r.exitCode == 0;
}

}  // namespace

TEST(KeygenInterop, KeysSignaturesAndFingerprintsOfEveryType) {
    for (const auto& t : quorlin::test::kKeygenKeyTypes) {
        SCOPED_TRACE(t.name);
        // A fresh directory for each type lets the name "key" be reused without ssh-keygen finding
        // an existing file.
        TempDir dir;
        std::string key = dir.file("key");
        runChecked({"ssh-keygen", "-q", "-t", t.type, "-b", t.bits, "-N", "", "-C", "test", "-f", key});
        std::string line = readTextFile(key + ".pub");
        std::vector<std::uint8_t> blob = blobOfLine(line);

        auto pub = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
        EXPECT_EQ(pub->getAlgorithm(), t.name);
        EXPECT_EQ(pub->getEncoded(), blob);
        // ssh-keygen -l prints size, fingerprint, comment and type, so field 1 is the fingerprint
        // with its "SHA256:" prefix.
        std::string lf = runChecked({"ssh-keygen", "-lf", key + ".pub", "-E", "sha256"});
        EXPECT_EQ(pub->getFingerprint(), text::split(lf, " ", false).at(1));

        // ssh-keygen's signature over known data verifies with ours.
        std::string message = "known data for " + std::string(t.name) + "\n";
        writeTextFile(dir.file("data"), message);
        // ssh-keygen writes the signature beside its input, as data.sig.
        runChecked({"ssh-keygen", "-Y", "sign", "-f", key, "-n", "file", dir.file("data")});
        std::vector<std::uint8_t> embedded;
        std::vector<std::uint8_t> sig = sshsigSignature(readTextFile(dir.file("data") + ".sig"), &embedded);
        EXPECT_EQ(embedded, blob);
        std::vector<std::uint8_t> signedData = sshsigSignedData("file", bytes(message));
        EXPECT_TRUE(pub->verifySignature(sig, signedData));
        std::vector<std::uint8_t> tampered = signedData;
        // The last byte belongs to the SHA-512 digest, so the structure stays well formed and only
        // the signed content differs.
        tampered.back() ^= 1;
        EXPECT_FALSE(pub->verifySignature(sig, tampered));

        // Ours, with ssh-keygen's private key, verifies with OpenSSH.
        if (std::string(t.type) != "ed25519") {
            // Ed25519 is left out because pairFromPem has no branch for it. The call also rewrites
            // the key file, after ssh-keygen has signed with it.
            SshKeyPair pair = pairFromPem(key, t, pub);
            // An RSA key calls itself ssh-rsa, which means SHA-1 signatures; SSHSIG takes only the
            // SHA-2 names for RSA.
            std::string alg = std::string(t.type) == "rsa" ? "rsa-sha2-512" : t.name;
            std::vector<std::uint8_t> ours = pair.sign(signedData, alg);
            EXPECT_TRUE(pub->verifySignature(ours, signedData));
            EXPECT_TRUE(openSshAccepts(dir, *pub, ours, message));
            // The signature is unchanged, but ssh-keygen hashes the longer message and gets
            // another digest.
            EXPECT_FALSE(openSshAccepts(dir, *pub, ours, message + "x"));
        }
    }
}

TEST(KeygenInterop, GeneratedKeysVerifyWithOpenSshAndFingerprintAlike) {
    std::vector<SshKeyPair> pairs = {VaskComponentManager::generateRsaKeyPair(3072),
                                     VaskComponentManager::generateEcdsaKeyPair(256),
                                     VaskComponentManager::generateEcdsaKeyPair(384),
                                     VaskComponentManager::generateEcdsaKeyPair(521),
                                     VaskComponentManager::generateEd25519KeyPair()};
    for (auto& pair : pairs) {
        const SshPublicKey& pub = *pair.getPublicKey();
        SCOPED_TRACE(pub.getAlgorithm());
        TempDir dir;
        // Only the public half is given to ssh-keygen; the private half stays in memory and signs
        // below.
        writeTextFile(dir.file("ours.pub"), keyLine(pub));
        std::string lf = runChecked({"ssh-keygen", "-lf", dir.file("ours.pub"), "-E", "sha256"});
        EXPECT_EQ(pub.getFingerprint(), text::split(lf, " ", false).at(1));
        std::string message = "signed by ours";
        std::string alg = pub.getAlgorithm() == "ssh-rsa" ? "rsa-sha2-512" : pub.getAlgorithm();
        // Signs the SSHSIG structure and not the bare message, since ssh-keygen rebuilds that
        // structure from the message file.
        std::vector<std::uint8_t> sig = pair.sign(sshsigSignedData("file", bytes(message)), alg);
        EXPECT_TRUE(openSshAccepts(dir, pub, sig, message));
    }
}

TEST(KeygenInterop, CertificatesOfEveryCaTypeDecodeAndVerify) {
    TempDir dir;
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("user")});
    std::vector<std::uint8_t> userBlob = blobOfLine(readTextFile(dir.file("user.pub")));
    auto userKey = SshPublicKeyFileFactory::decodeSSH2PublicKey(userBlob);
    for (const auto& t : quorlin::test::kKeygenKeyTypes) {
        if (std::string(t.type) == "dsa") continue;  // OpenSSH no longer signs certificates with DSA.
        SCOPED_TRACE(t.name);
        // All authorities share one directory, so type and bits go into the name: ecdsa with 256
        // gives ca-ecdsa256.
        std::string ca = dir.file(std::string("ca-") + t.type + t.bits);
        runChecked({"ssh-keygen", "-q", "-t", t.type, "-b", t.bits, "-N", "", "-f", ca});
        // Without -h this makes a user certificate. The key id, principals and serial given here
        // are the values expected below. Each round replaces user-cert.pub, so it has to be read
        // before the next authority signs.
        runChecked({"ssh-keygen", "-q", "-s", ca, "-I", "id-1", "-n", "alice,bob", "-V", "+1h", "-z", "42",
                    dir.file("user.pub")});
        std::vector<std::uint8_t> certBlob = blobOfLine(readTextFile(dir.file("user-cert.pub")));
        auto cert = SshPublicKeyFileFactory::decodeSSH2PublicKey(certBlob);
        auto* c = dynamic_cast<OpenSshCertificate*>(cert.get());
        ASSERT_TRUE(c);
        EXPECT_EQ(cert->getAlgorithm(), "ssh-ed25519-cert-v01@openssh.com");
        EXPECT_EQ(cert->getEncoded(), certBlob);
        // A certificate is identified by the key it certifies: its fingerprint and equals ignore
        // the authority, the serial and the other certificate fields.
        EXPECT_EQ(cert->getFingerprint(), userKey->getFingerprint());
        EXPECT_TRUE(cert->equals(*userKey));
        EXPECT_EQ(c->getPrincipals(), (std::vector<std::string>{"alice", "bob"}));
        EXPECT_EQ(c->getKeyId(), "id-1");
        EXPECT_EQ(c->getSerial().unsignedValue(), 42u);
        EXPECT_EQ(c->getSignatureKey()->getEncoded(), blobOfLine(readTextFile(ca + ".pub")));
        // A changed byte in the signed part breaks the authority's signature.
        std::vector<std::uint8_t> bad = certBlob;
        bad[bad.size() / 3] ^= 1;
        // Decoding checks the certificate itself, so damage shows up as an exception and not as an
        // object that fails a later check.
        EXPECT_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(bad), IOException);
    }
    // Certificates of the other key types, each signed by an Ed25519 authority.
    for (const auto& t : quorlin::test::kKeygenKeyTypes) {
        // Ed25519 was the certified key in the loop above, so only the remaining types are needed.
        if (std::string(t.type) == "dsa" || std::string(t.type) == "ed25519") continue;
        SCOPED_TRACE(t.name);
        std::string k = dir.file(std::string("k-") + t.type + t.bits);
        runChecked({"ssh-keygen", "-q", "-t", t.type, "-b", t.bits, "-N", "", "-f", k});
        // Here the user key plays the authority. With -h the certificate is for a host, and -n
        // lists host names.
        runChecked({"ssh-keygen", "-q", "-s", dir.file("user"), "-I", "host", "-h", "-n", "example.com", k + ".pub"});
        std::vector<std::uint8_t> certBlob = blobOfLine(readTextFile(k + "-cert.pub"));
        auto cert = SshPublicKeyFileFactory::decodeSSH2PublicKey(certBlob);
        EXPECT_EQ(cert->getAlgorithm(), std::string(t.name) + "-cert-v01@openssh.com");
        EXPECT_EQ(cert->getEncoded(), certBlob);
        auto plain = SshPublicKeyFileFactory::decodeSSH2PublicKey(blobOfLine(readTextFile(k + ".pub")));
        EXPECT_EQ(cert->getFingerprint(), plain->getFingerprint());
        EXPECT_TRUE(dynamic_cast<OpenSshCertificate&>(*cert).isHostCertificate());
        if (std::string(t.type) == "rsa") {
            // The SHA-2 certificate types read the same blob and give it back unchanged.
            auto sha512 = SshPublicKeyFileFactory::decodeSSH2PublicKey("rsa-sha2-512-cert-v01@openssh.com", certBlob);
            EXPECT_EQ(sha512->getSigningAlgorithm(), "rsa-sha2-512");
            EXPECT_EQ(sha512->getEncoded(), certBlob);
            EXPECT_TRUE(sha512->equals(*plain));
        }
    }
}
