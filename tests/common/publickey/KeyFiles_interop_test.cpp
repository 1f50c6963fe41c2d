// Key and certificate files against ssh-keygen, openssl and puttygen: their files read with
// ours, ours are accepted by them.
#include <gtest/gtest.h>

#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/OpenSSHPrivateKeyFile.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/KeyPairCheck.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/Files.h"
#include "common/util/Text.h"
#include "OpenSshPayload.h"
#include "support/KeyTypes.h"
#include "support/Process.h"
#include "support/Require.h"
#include "support/TempDir.h"

using namespace quorlin::common;
using quorlin::test::OpenSshPayload;
using quorlin::test::readTextFile;
using quorlin::test::runChecked;
using quorlin::test::runCommand;
using quorlin::test::TempDir;
using quorlin::test::writeTextFile;

namespace {

std::string fingerprintOf(const std::string& file) {
    return text::split(runChecked({"ssh-keygen", "-lf", file, "-E", "sha256"}), " ", false).at(1);
}

// The pair signs what the public key accepts, and the public key is ssh-keygen's.
void expectPairOf(const SshKeyPair& pair, const std::string& pubFile) {
    ASSERT_TRUE(pair.getPrivateKey());
    ASSERT_TRUE(pair.getPublicKey());
    EXPECT_EQ(pair.getPublicKey()->getFingerprint(), fingerprintOf(pubFile));
    std::vector<std::uint8_t> data = {1, 2, 3};
    std::string alg = pair.getPublicKey()->getAlgorithm() == "ssh-rsa" ? "rsa-sha2-512" : pair.getPublicKey()->getAlgorithm();
    SshKeyPair p = pair;
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(p.sign(data, alg), data));
}

SshKeyPair readPrivate(const std::string& file, const std::optional<std::string>& passphrase) {
    return OpenSSHPrivateKeyFile(files::readAll(file)).toKeyPair(passphrase);
}

}  // namespace

TEST(KeyFileInterop, SshKeygenFilesOfEveryTypeAndCipherRead) {
    const char* ciphers[] = {"aes256-ctr", "aes128-cbc", "aes256-cbc", "aes128-gcm@openssh.com",
                             "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "3des-cbc"};
    for (const auto& t : quorlin::test::kKeygenKeyTypes) {
        SCOPED_TRACE(std::string(t.type) + t.bits);
        TempDir dir;
        std::string key = dir.file("key");
        runChecked({"ssh-keygen", "-q", "-t", t.type, "-b", t.bits, "-N", "", "-C", "made by keygen", "-f", key});
        OpenSSHPrivateKeyFile plain(files::readAll(key));
        SshKeyPair pair = plain.toKeyPair(std::nullopt);
        expectPairOf(pair, key + ".pub");
        EXPECT_EQ(plain.getComment(), "made by keygen");
        // Written again by ours, encrypted, it opens with ssh-keygen and gives the same key.
        SshKeyUtils::createPrivateKeyFile(pair, "again", dir.file("rewritten"));
        std::string derived = runChecked({"ssh-keygen", "-y", "-P", "again", "-f", dir.file("rewritten")});
        std::vector<std::string> a = text::split(text::trim(derived), " ", false),
                                 b = text::split(text::trim(readTextFile(key + ".pub")), " ", false);
        EXPECT_EQ(a.at(1), b.at(1));

        for (const char* cipher : ciphers) {
            SCOPED_TRACE(cipher);
            std::string k = dir.file(std::string("enc-") + cipher);
            runChecked({"cp", key, k});
            runChecked({"ssh-keygen", "-q", "-p", "-a", "3", "-Z", cipher, "-P", "", "-N", "s3cret pass", "-f", k});
            expectPairOf(readPrivate(k, std::string("s3cret pass")), key + ".pub");
            EXPECT_THROW(readPrivate(k, std::string("wrong pass")), InvalidPassphraseException);
        }
        if (std::string(t.type) != "ed25519") {
            std::string pem = dir.file("pem");
            runChecked({"cp", key, pem});
            runChecked({"ssh-keygen", "-q", "-p", "-m", "PEM", "-P", "", "-N", "", "-f", pem});
            EXPECT_NE(readTextFile(pem).find("-----BEGIN " + text::toUpperAscii(t.type == std::string("ecdsa") ? "EC" : t.type) +
                                             " PRIVATE KEY-----"),
                      std::string::npos);
            expectPairOf(readPrivate(pem, std::nullopt), key + ".pub");
            // PKCS#8 is not one of the formats read here: refused by its type, not misread.
            std::string pkcs8 = dir.file("pkcs8");
            runChecked({"cp", key, pkcs8});
            runChecked({"ssh-keygen", "-q", "-p", "-m", "PKCS8", "-P", "", "-N", "", "-f", pkcs8});
            EXPECT_THROW(readPrivate(pkcs8, std::nullopt), InvalidPassphraseException);
        }
    }
}

TEST(KeyFileInterop, OpensslTraditionalPemWithDekInfo) {
    TempDir dir;
    struct Case {
        std::vector<std::string> make;
        const char* dek;
    };
    std::vector<Case> cases = {
        {{"openssl", "genrsa", "-traditional", "-aes128", "-passout", "pass:pem pass", "-out", dir.file("rsa-aes"), "2048"},
         "AES-128-CBC"},
        {{"openssl", "genrsa", "-traditional", "-des3", "-passout", "pass:pem pass", "-out", dir.file("rsa-des"), "2048"},
         "DES-EDE3-CBC"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.dek);
        runChecked(c.make);
        std::string file = c.make[7];
        EXPECT_NE(readTextFile(file).find(std::string("DEK-Info: ") + c.dek), std::string::npos);
        runChecked({"sh", "-c", "ssh-keygen -y -P 'pem pass' -f '" + file + "' > '" + file + ".pub'"});
        expectPairOf(readPrivate(file, std::string("pem pass")), file + ".pub");
        EXPECT_THROW(readPrivate(file, std::string("not it")), InvalidPassphraseException);
    }
    // Traditional EC keys, plain and encrypted.
    std::string ec = dir.file("ec");
    runChecked({"openssl", "ecparam", "-genkey", "-name", "secp384r1", "-noout", "-out", ec});
    runChecked({"openssl", "ec", "-in", ec, "-aes128", "-passout", "pass:ec pass", "-out", ec + "-enc"});
    runChecked({"sh", "-c", "ssh-keygen -y -f '" + ec + "' > '" + ec + ".pub'"});
    SshKeyPair plain = readPrivate(ec, std::nullopt);
    EXPECT_EQ(plain.getPublicKey()->getAlgorithm(), "ecdsa-sha2-nistp384");
    expectPairOf(plain, ec + ".pub");
    expectPairOf(readPrivate(ec + "-enc", std::string("ec pass")), ec + ".pub");
}

TEST(KeyFileInterop, FilesWrittenByOursOpenWithSshKeygenAndPuttygen) {
    std::vector<SshKeyPair> pairs = {SshKeyPairGenerator::generateKeyPair("ed25519", 0),
                                     SshKeyPairGenerator::generateKeyPair("rsa", 3072),
                                     SshKeyPairGenerator::generateKeyPair("ecdsa", 256),
                                     SshKeyPairGenerator::generateKeyPair("ecdsa", 521)};
    bool havePuttygen = runCommand({"sh", "-c", "command -v puttygen"}).exitCode == 0;
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.getPublicKey()->getAlgorithm());
        TempDir dir;
        std::string line = SshKeyUtils::getFormattedKey(*pair.getPublicKey(), "");
        writeTextFile(dir.file("id.pub"), line + "\n");
        EXPECT_EQ(fingerprintOf(dir.file("id.pub")), pair.getPublicKey()->getFingerprint());

        SshKeyUtils::createPrivateKeyFile(pair, "", dir.file("id"));
        std::string derived = text::trim(runChecked({"ssh-keygen", "-y", "-f", dir.file("id")}));
        EXPECT_EQ(derived, line);
        EXPECT_EQ(fingerprintOf(dir.file("id")), pair.getPublicKey()->getFingerprint());

        SshKeyUtils::createPrivateKeyFile(pair, "a passphrase", dir.file("id-enc"));
        EXPECT_EQ(text::trim(runChecked({"ssh-keygen", "-y", "-P", "a passphrase", "-f", dir.file("id-enc")})), line);
        EXPECT_NE(runCommand({"ssh-keygen", "-y", "-P", "wrong", "-f", dir.file("id-enc")}).exitCode, 0);

        if (havePuttygen) {
            std::string out = runChecked({"puttygen", dir.file("id"), "-O", "public-openssh", "-o", dir.file("p.pub")});
            EXPECT_EQ(text::split(text::trim(readTextFile(dir.file("p.pub"))), " ", false).at(1),
                      text::split(line, " ", false).at(1));
            writeTextFile(dir.file("pass"), "a passphrase\n");
            runChecked({"puttygen", dir.file("id-enc"), "--old-passphrase", dir.file("pass"), "-O", "public-openssh", "-o",
                        dir.file("q.pub")});
            EXPECT_EQ(text::split(text::trim(readTextFile(dir.file("q.pub"))), " ", false).at(1),
                      text::split(line, " ", false).at(1));
        }
    }
}

TEST(KeyFileInterop, CertificatesWithOptionsAndValidity) {
    TempDir dir;
    runChecked({"ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-f", dir.file("ca")});
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("user")});
    runChecked({"ssh-keygen", "-q", "-s", dir.file("ca"), "-I", "key id", "-n", "alice,bob", "-V", "20300101:20300102",
                "-O", "clear", "-O", "force-command=/bin/true", "-O", "source-address=127.0.0.1/32", "-O", "permit-pty",
                "-O", "extension:custom@example.com=value", dir.file("user.pub")});
    std::string line = readTextFile(dir.file("user-cert.pub"));
    auto key = SshKeyUtils::getPublicKey(line);
    auto& cert = dynamic_cast<OpenSshCertificate&>(*key);
    EXPECT_EQ(cert.getKeyId(), "key id");
    EXPECT_EQ(cert.getPrincipals(), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(cert.isUserCertificate());
    std::vector<std::string> options, extensions;
    for (auto& o : cert.getCriticalOptions()) options.push_back(o->getName());
    for (auto& e : cert.getExtensions()) extensions.push_back(e->getName());
    EXPECT_EQ(options, (std::vector<std::string>{"force-command", "source-address"}));
    EXPECT_EQ(extensions, (std::vector<std::string>{"custom@example.com", "permit-pty"}));
    EXPECT_EQ(cert.getFingerprint(), fingerprintOf(dir.file("user.pub")));
    // Field text of `ssh-keygen -L`: the end of validity in local time; compare through date.
    std::string expected = text::trim(runChecked({"date", "-d", "2030-01-02 00:00:00", "+%s"}));
    EXPECT_EQ(cert.getValidBeforeMillis(), std::stoll(expected) * 1000);
    std::vector<std::string> fields = text::split(text::trim(line), " ", false);
    EXPECT_EQ(SshKeyUtils::getFormattedKey(*key, ""), fields.at(0) + " " + fields.at(1));

    runChecked({"ssh-keygen", "-q", "-s", dir.file("ca"), "-I", "host", "-h", "-V", "always:forever", "-n", "example.com",
                dir.file("user.pub")});
    auto forever = SshKeyUtils::getPublicKey(readTextFile(dir.file("user-cert.pub")));
    auto& f = dynamic_cast<OpenSshCertificate&>(*forever);
    EXPECT_TRUE(f.isHostCertificate());
    EXPECT_EQ(f.getValidBeforeMillis(), std::numeric_limits<std::int64_t>::max());
}

// A file whose public key is another key's: ssh-keygen refuses it, and so do we. The same file
// rebuilt with its own public key is taken by both, so the refusal is the mismatch's.
TEST(KeyFileInterop, KeysWithAnotherPublicKeyAreRefusedLikeSshKeygenDoes) {
    for (const auto& t : quorlin::test::kKeygenKeyTypes) {
        if (std::string(t.bits) == "384" || std::string(t.bits) == "521") continue;
        SCOPED_TRACE(std::string(t.type) + t.bits);
        TempDir dir;
        for (const char* name : {"a", "b"})
            runChecked({"ssh-keygen", "-q", "-t", t.type, "-b", t.bits, "-N", "", "-f", dir.file(name)});
        OpenSshPayload file(files::readAll(dir.file("a")));
        files::writeAtomic(dir.file("same"), file.pem());
        EXPECT_EQ(runCommand({"ssh-keygen", "-y", "-f", dir.file("same")}).exitCode, 0);
        expectPairOf(readPrivate(dir.file("same"), std::nullopt), dir.file("a.pub"));

        file.publicBlob = OpenSshPayload(files::readAll(dir.file("b"))).publicBlob;
        files::writeAtomic(dir.file("mixed"), file.pem());
        EXPECT_NE(runCommand({"ssh-keygen", "-y", "-f", dir.file("mixed")}).exitCode, 0);
        EXPECT_THROW(readPrivate(dir.file("mixed"), std::nullopt), KeyPairMismatchException);
    }
}

// Ed448 keys in OpenSSH files between ours and puttygen, both ways: puttygen writes and expects the
// seed followed by the public key.
TEST(KeyFileInterop, Ed448KeysBetweenOursAndPuttygen) {
    QUORLIN_REQUIRE(runCommand({"sh", "-c", "command -v puttygen"}).exitCode == 0, "puttygen");
    TempDir dir;
    SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("ed448", 0);
    SshKeyUtils::createPrivateKeyFile(pair, "", dir.file("ours"));
    runChecked({"puttygen", dir.file("ours"), "-O", "public-openssh", "-o", dir.file("ours.pub")});
    EXPECT_EQ(text::split(text::trim(readTextFile(dir.file("ours.pub"))), " ", false).at(1),
              text::split(SshKeyUtils::getFormattedKey(*pair.getPublicKey(), ""), " ", false).at(1));
    runChecked({"puttygen", dir.file("ours"), "-O", "private-openssh", "-o", dir.file("again")});
    EXPECT_TRUE(readPrivate(dir.file("again"), std::nullopt).equals(pair));

    runChecked({"puttygen", "-t", "ed448", "-o", dir.file("theirs.ppk"), "--new-passphrase", "/dev/null"});
    runChecked({"puttygen", dir.file("theirs.ppk"), "-O", "private-openssh", "-o", dir.file("theirs")});
    std::vector<std::string> listed =
        text::split(text::trim(runChecked({"puttygen", dir.file("theirs.ppk"), "-l", "-E", "sha256"})), " ", false);
    SshKeyPair theirs = readPrivate(dir.file("theirs"), std::nullopt);
    EXPECT_EQ(theirs.getPublicKey()->getFingerprint(), listed.at(2));
    std::vector<std::uint8_t> data = {1, 2, 3};
    EXPECT_TRUE(theirs.getPublicKey()->verifySignature(theirs.sign(data, "ssh-ed448"), data));
}
