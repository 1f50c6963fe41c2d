/*
 * Checks how PuTTY private key files of versions 2 and 3 are read, authenticated and refused,
 * using fixtures of one Ed25519 key and files built in the test. Most tests go through a helper
 * that turns the outcome of a read into a string, so a table can compare exact messages. A builder
 * computes a valid version 2 MAC over arbitrary fields, which lets a test get past authentication
 * and reach the key checks behind it. Some tests set process-wide system properties and must clear
 * them again, or later tests would run under changed limits.
 */
#include "common/publickey/putty/PuTTYPrivateKeyFile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/putty/PuTTYPrivateKeyProvider.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/vask/AbstractHmac.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using quorlin::test::bytes;

namespace {

// Files written by puttygen for one Ed25519 key; the encrypted ones with passphrase "correct horse".
const std::string kPlain3 =
    "PuTTY-User-Key-File-3: ssh-ed25519\n"
    "Encryption: none\n"
    "Comment: unit: fixture\n"
    "Public-Lines: 2\n"
    "AAAAC3NzaC1lZDI1NTE5AAAAIPXp62fgwbwXtDZs8KxQaV5/MUFpK/d9DOqTABGc\n"
    "8rjc\n"
    "Private-Lines: 1\n"
    "AAAAIIDWHzzSLdXnqC25uWeVTE12S86coMnDeEp1ME6ectgy\n"
    "Private-MAC: 2e78de53abb43dff7107caca8ff65559bd91a3bee7148f20637b9972c469eb4f\n";
// The key lines equal those of the version 3 file; only the first line and the MAC differ. This
// MAC has 40 hex digits, the 20 bytes of HMAC-SHA-1, against 64 digits, 32 bytes, for HMAC-SHA-256
// in version 3.
const std::string kPlain2 =
    "PuTTY-User-Key-File-2: ssh-ed25519\n"
    "Encryption: none\n"
    "Comment: unit: fixture\n"
    "Public-Lines: 2\n"
    "AAAAC3NzaC1lZDI1NTE5AAAAIPXp62fgwbwXtDZs8KxQaV5/MUFpK/d9DOqTABGc\n"
    "8rjc\n"
    "Private-Lines: 1\n"
    "AAAAIIDWHzzSLdXnqC25uWeVTE12S86coMnDeEp1ME6ectgy\n"
    "Private-MAC: f5fecfbec205a37de95b3bcd0ae7e968e0165cbd\n";
// The private data grows from 48 Base64 characters (36 bytes) to 64 (48 bytes), because CBC needs
// a multiple of the 16-byte AES block. The low Argon2 cost, 64 KiB and one pass, keeps the many
// reads of this file fast.
const std::string kEncrypted3 =
    "PuTTY-User-Key-File-3: ssh-ed25519\n"
    "Encryption: aes256-cbc\n"
    "Comment: unit: fixture\n"
    "Public-Lines: 2\n"
    "AAAAC3NzaC1lZDI1NTE5AAAAIPXp62fgwbwXtDZs8KxQaV5/MUFpK/d9DOqTABGc\n"
    "8rjc\n"
    "Key-Derivation: Argon2id\n"
    "Argon2-Memory: 64\n"
    "Argon2-Passes: 1\n"
    "Argon2-Parallelism: 1\n"
    "Argon2-Salt: 3fdd0084e0013ffdb336ed858f1a1ba1\n"
    "Private-Lines: 1\n"
    "RsgHsWDkh1V1Spw5xsCUa6dHC2TyPP2lOMfmlYY5IPTDqfpnLYY2UPspXVNC7wVL\n"
    "Private-MAC: 5ae8a5814788d70ab704f9249e3b1ccb18d5870aba9e563d015282ff10b6a9ac\n";
// Version 2 has no key derivation headers, and their absence is what selects the older derivation.
const std::string kEncrypted2 =
    "PuTTY-User-Key-File-2: ssh-ed25519\n"
    "Encryption: aes256-cbc\n"
    "Comment: unit: fixture\n"
    "Public-Lines: 2\n"
    "AAAAC3NzaC1lZDI1NTE5AAAAIPXp62fgwbwXtDZs8KxQaV5/MUFpK/d9DOqTABGc\n"
    "8rjc\n"
    "Private-Lines: 1\n"
    "0IuEhwimGFZZj2uUXEdjaeS2czW0dGej31/BCJ8zJ1JxxzCFN9zOrGGOo5S9nVop\n"
    "Private-MAC: 5ba5be7a63cf34ef4a4827d83579e592fa5411ce\n";
// All four fixtures hold the same key, so one fingerprint serves for each of them.
const std::string kFingerprint = "SHA256:xUPgYsrazPos2PE+F4CHcabtEF4VLTXvIyxiEiQ7NsE";
const std::string kPassphrase = "correct horse";

// Changes the first occurrence only. If the text to replace is missing, the test is marked as
// failed and the input comes back unchanged, so a mistyped pattern cannot pass as a tampered file.
std::string replace(const std::string& text, const std::string& from, const std::string& to) {
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    std::string out = text;
    if (pos != std::string::npos) out.replace(pos, from.size(), to);
    return out;
}

// Gives version 2 files the cipher the default registry leaves out. Version 3 files do not need
// it.
ComponentFactory<SshCipher> cbcEnabled() {
    ComponentFactory<SshCipher> ciphers;
    ciphers.add(std::make_shared<AES256Cbc::AES256CbcFactory>());
    return ciphers;
}

// A plain version 2 file with a correct MAC over arbitrary fields.
std::string plainVersion2(const std::string& algorithm, std::span<const std::uint8_t> publicBlob,
                          std::span<const std::uint8_t> privateBlob) {
    // The version 2 MAC key is the SHA-1 hash of this label followed by the passphrase. The file
    // is unencrypted, so the passphrase is empty and the label is hashed alone.
    const std::string label = "putty-private-key-file-mac-key";
    auto macKey = ComponentManager::getInstance().getDigest("SHA-1");
    macKey->putBytes(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    auto key = macKey->doFinal();
    // The MAC covers algorithm, encryption, comment, public blob and private blob in this order,
    // each with a length in front. "none" and "c" must stay the same as in the header lines
    // returned below, or the built file fails its own MAC.
    ByteArrayWriter in;
    in.writeString(algorithm);
    in.writeString("none");
    in.writeString("c");
    in.writeBinaryString(publicBlob);
    in.writeBinaryString(privateBlob);
    HmacSha1 mac;
    mac.init(key);
    mac.update(in.toByteArray());
    // The header announces one line for each blob, so the encoding has to come out without line
    // breaks even for long RSA numbers.
    auto pub = Base64::encodeBytes(publicBlob, true);
    auto priv = Base64::encodeBytes(privateBlob, true);
    // An empty public blob is written as "Public-Lines: 0" with no data line after it, since an
    // empty line would be taken for the next header.
    return "PuTTY-User-Key-File-2: " + algorithm + "\nEncryption: none\nComment: c\nPublic-Lines: " +
           (pub.empty() ? "0\n" : "1\n" + pub + "\n") + "Private-Lines: 1\n" + priv + "\nPrivate-MAC: " +
           text::toHex(mac.doFinal()) + "\n";
}

// Returns "accepted" or the message of the failure. The file object is built outside the try
// block, so a malformed text must be reported by toKeyPair; an exception from the constructor
// would end the test.
std::string readError(const std::string& text, const std::optional<std::string>& passphrase = std::nullopt) {
    PuTTYPrivateKeyFile file(bytes(text));
    try {
        file.toKeyPair(passphrase, cbcEnabled());
    } catch (const InvalidPassphraseException& e) {
        // The prefix keeps this type apart from other read errors. An expected message without it
        // therefore also asserts that no InvalidPassphraseException was thrown.
        return "InvalidPassphraseException: " + e.getMessage().value_or("");
    } catch (const IOException& e) {
        return e.getMessage().value_or("");
    }
    return "accepted";
}

}  // namespace

TEST(PuTTYPrivateKeyFile, ReadsEveryVersionPlainAndEncrypted) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> passphrase;
    };
    // A passphrase given for a plain file is ignored. The last two cases change the version digit
    // and still pass the MAC check, which shows that the MAC does not cover that digit.
    const Case cases[] = {
        {"v3 plain", kPlain3, std::nullopt},
        {"v2 plain", kPlain2, std::string("ignored")},
        {"v3 encrypted", kEncrypted3, kPassphrase},
        {"v2 encrypted", kEncrypted2, kPassphrase},
        // The key derivation header, not the first line, picks the decryption.
        {"v3 body under a v2 line", replace(kEncrypted3, "File-3:", "File-2:"), kPassphrase},
        {"v2 body under a v3 line", replace(kEncrypted2, "File-2:", "File-3:"), kPassphrase},
    };
    const std::vector<std::uint8_t> data = {1, 2, 3};
    for (const auto& c : cases) {
        PuTTYPrivateKeyFile file(bytes(c.text));
        SshKeyPair pair = file.toKeyPair(c.passphrase, cbcEnabled());
        EXPECT_EQ(pair.getPublicKey()->getFingerprint(), kFingerprint) << c.name;
        // The fingerprint proves only the public half; the signature shows that the private half
        // was decoded correctly and belongs to it.
        EXPECT_TRUE(pair.getPublicKey()->verifySignature(pair.sign(data, "ssh-ed25519"), data)) << c.name;
        // Reading, and decrypting where needed, must leave the stored file text byte for byte as
        // it was given.
        EXPECT_EQ(file.getFormattedKey(), bytes(c.text));
    }
    // Version 2 ciphers come from the client-to-server registry, where CBC is off by default;
    // version 3 files use AES directly and are read in every configuration.
    EXPECT_EQ(PuTTYPrivateKeyFile(bytes(kEncrypted3)).toKeyPair(kPassphrase).getPublicKey()->getFingerprint(),
              kFingerprint);
    // The passphrase is right, so the missing cipher is the only reason for this failure.
    try {
        PuTTYPrivateKeyFile(bytes(kEncrypted2)).toKeyPair(kPassphrase);
        ADD_FAILURE() << "v2 encrypted read without aes256-cbc";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "The PuTTY key could not be read! aes256-cbc is not supported");
    }
}

TEST(PuTTYPrivateKeyFile, RefusesWrongPassphraseAndTamperedFiles) {
    const std::string badMac = "The PuTTY key could not be read! Invalid mac in PuTTY private key file";
    // Capturing has to start before the read, because the message is written to standard error
    // while toKeyPair runs.
    testing::internal::CaptureStderr();
    EXPECT_EQ(readError(kEncrypted3, std::string("wrong")), badMac);
    // The replaced failure goes to standard error first.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid mac in PuTTY private key file"), std::string::npos);
    EXPECT_EQ(readError(kEncrypted2, std::string("wrong")), badMac);
    EXPECT_EQ(readError(kEncrypted3), badMac);  // no passphrase counts as the empty one
    // Plain files are authenticated too: a changed comment, a changed key or a missing MAC is refused.
    EXPECT_EQ(readError(replace(kPlain3, "unit: fixture", "unit: fixturf")), badMac);
    EXPECT_EQ(readError(replace(kPlain2, "unit: fixture", "unit: fixturf")), badMac);
    // Changes one Base64 character of the private data. The text stays valid Base64, so only the
    // MAC can notice it.
    EXPECT_EQ(readError(replace(kPlain3, "AAAAIIDWHzzS", "AAAAIIDWHzzT")), badMac);
    EXPECT_EQ(readError(replace(kPlain2, "Private-MAC: f5fecfbec205a37de95b3bcd0ae7e968e0165cbd\n", "")), badMac);
    // Characters that are not hex digits give the same error as a wrong MAC, not a format error.
    EXPECT_EQ(readError(replace(kPlain3, "Private-MAC: 2e78", "Private-MAC: zz78")), badMac);
    EXPECT_EQ(readError(replace(kEncrypted3, "Private-MAC: 5ae8", "Private-MAC: 5ae9")), badMac);
    // A failed call leaves the object usable.
    PuTTYPrivateKeyFile file(bytes(kEncrypted3));
    // The default registry is enough here, since version 3 decryption does not look its cipher up
    // there.
    EXPECT_THROW(file.toKeyPair(std::string("wrong")), IOException);
    EXPECT_EQ(file.toKeyPair(kPassphrase).getPublicKey()->getFingerprint(), kFingerprint);
}

TEST(PuTTYPrivateKeyFile, ReportsMalformedFiles) {
    const std::string invalid = "The PuTTY key could not be read! Invalid format";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Each case spoils one property of an otherwise readable file, except the two that raise both
    // memory and passes to test their product. Changing an Argon2 value also changes the derived
    // key, so a file that got as far as the derivation would end in "Invalid mac"; "Invalid
    // format" thus shows that the limit was applied first. In the last case the product is 8192 *
    // 129 = 1056768 KiB-passes, refused although 1048576 KiB and 1000 passes are each within their
    // own limits.
    const Case cases[] = {
        {"empty", "", invalid},
        {"version 1", "PuTTY-User-Key-File-1:\n", invalid},
        {"lower-case prefix", replace(kPlain3, "PuTTY-User", "putty-User"), invalid},
        {"lines out of order", replace(kPlain3, "Encryption: none\nComment: unit: fixture\n",
                                       "Comment: unit: fixture\nEncryption: none\n"), invalid},
        {"bad public count", replace(kPlain3, "Public-Lines: 2", "Public-Lines: two"), invalid},
        {"bad private count", replace(kPlain3, "Private-Lines: 1", "Private-Lines: 1x"), invalid},
        {"public lines cut", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: x\nPublic-Lines: 3\nAAAA\n",
         "The PuTTY key could not be read! Corrupt public key data in PuTTY private key"},
        {"private lines cut", replace(kPlain3, "Private-Lines: 1", "Private-Lines: 5"),
         "The PuTTY key could not be read! Corrupt private key data in PuTTY private key"},
        {"kdf letter case", replace(kEncrypted3, "Argon2id", "argon2id"),
         "The PuTTY key could not be read! Unexpected Key-Derivation value argon2id"},
        {"argon2 memory not a number", replace(kEncrypted3, "Argon2-Memory: 64", "Argon2-Memory: lots"), invalid},
        {"argon2 memory beyond limit", replace(kEncrypted3, "Argon2-Memory: 64", "Argon2-Memory: 2097152"), invalid},
        {"argon2 passes beyond limit", replace(kEncrypted3, "Argon2-Passes: 1", "Argon2-Passes: 100000"), invalid},
        {"argon2 lanes beyond limit", replace(kEncrypted3, "Argon2-Parallelism: 1", "Argon2-Parallelism: 65"),
         invalid},
        {"argon2 passes zero", replace(kEncrypted3, "Argon2-Passes: 1", "Argon2-Passes: 0"), invalid},
        // Each within its own limit, but 1 GiB a thousand times over: half an hour of work.
        {"argon2 memory times passes beyond limit",
         replace(replace(kEncrypted3, "Argon2-Memory: 64", "Argon2-Memory: 1048576"), "Argon2-Passes: 1",
                 "Argon2-Passes: 1000"),
         invalid},
        {"argon2 puttygen's memory too many times",
         replace(replace(kEncrypted3, "Argon2-Memory: 64", "Argon2-Memory: 8192"), "Argon2-Passes: 1",
                 "Argon2-Passes: 129"),
         invalid},
    };
    // The passphrase is passed to the plain cases as well, where it has no effect.
    for (const auto& c : cases) EXPECT_EQ(readError(c.text, kPassphrase), c.expected) << c.name;
}

TEST(PuTTYPrivateKeyFile, ShortHmacKeysBreakEveryEncryptedFile) {
    // The property applies to the whole process, so it is cleared below before the test ends.
    SystemProperties::set("duvadavoved.ssh2.hmac.keys", "true");
    const std::string badMac = "The PuTTY key could not be read! Invalid mac in PuTTY private key file";
    EXPECT_EQ(readError(kEncrypted3, kPassphrase), badMac);
    EXPECT_EQ(readError(kEncrypted2, kPassphrase), badMac);
    // Plain files are read in every configuration: their check uses the format's full MAC key.
    EXPECT_EQ(readError(kPlain2), "accepted");
    EXPECT_EQ(readError(kPlain3), "accepted");
    SystemProperties::clear("duvadavoved.ssh2.hmac.keys");
    // Reading works again on the next call, so the property is looked up at use and not remembered
    // from the first read.
    EXPECT_EQ(readError(kEncrypted3, kPassphrase), "accepted");
}

TEST(PuTTYPrivateKeyFile, Argon2LimitsFollowTheirProperties) {
    // The fixture asks for 64 KiB. A limit of 32 refuses it and a limit of 64 accepts it, so the
    // limit itself is still allowed.
    SystemProperties::set(PuTTYPrivateKeyFile::kMaxMemoryProperty, "32");
    EXPECT_EQ(readError(kEncrypted3, kPassphrase), "The PuTTY key could not be read! Invalid format");
    SystemProperties::set(PuTTYPrivateKeyFile::kMaxMemoryProperty, "64");
    EXPECT_EQ(readError(kEncrypted3, kPassphrase), "accepted");
    SystemProperties::clear(PuTTYPrivateKeyFile::kMaxMemoryProperty);
    SystemProperties::set(PuTTYPrivateKeyFile::kMaxPassesProperty, "4");
    // Five passes exceed the limit of four. Without the limit the changed pass count would give a
    // MAC error instead.
    EXPECT_EQ(readError(replace(kEncrypted3, "Argon2-Passes: 1", "Argon2-Passes: 5"), kPassphrase),
              "The PuTTY key could not be read! Invalid format");
    SystemProperties::clear(PuTTYPrivateKeyFile::kMaxPassesProperty);
    // The product: 64 KiB twice is 128 KiB-passes.
    const std::string twice = replace(kEncrypted3, "Argon2-Passes: 1", "Argon2-Passes: 2");
    SystemProperties::set(PuTTYPrivateKeyFile::kMaxCostProperty, "127");
    EXPECT_EQ(readError(twice, kPassphrase), "The PuTTY key could not be read! Invalid format");
    SystemProperties::set(PuTTYPrivateKeyFile::kMaxCostProperty, "128");
    // The cost of 128 is now allowed and the derivation runs, but two passes give another key than
    // the one the file was written with. The MAC error is therefore the sign that the limit let
    // the file through.
    EXPECT_EQ(readError(twice, kPassphrase), "The PuTTY key could not be read! Invalid mac in PuTTY private key file");
    SystemProperties::clear(PuTTYPrivateKeyFile::kMaxCostProperty);
}

TEST(PuTTYPrivateKeyFile, KeyTypeAndKeyDataFailures) {
    // Valid MACs over fields that do not make a key.
    const std::vector<std::uint8_t> empty;
    // A well-formed Ed25519 public blob: the type name and 32 bytes, each with its length in
    // front. The later failures are thus not caused by its layout.
    ByteArrayWriter ed;
    ed.writeString("ssh-ed25519");
    ed.writeBinaryString(std::vector<std::uint8_t>(32, 9));
    const auto edBlob = ed.toByteArray();
    // The MAC is valid for "ssh-foo" too, so the file passes authentication and fails at the
    // choice of key type.
    EXPECT_EQ(readError(plainVersion2("ssh-foo", edBlob, std::vector<std::uint8_t>(8, 1))),
              "The PuTTY key could not be read! Unexpected key type ssh-foo");
    // "Public-Lines: 0": an empty public blob, on which the key reader fails.
    EXPECT_NE(readError(plainVersion2("ssh-ed25519", empty, std::vector<std::uint8_t>(8, 1))), "accepted");
    // The private string ends early.
    EXPECT_NE(readError(plainVersion2("ssh-ed25519", edBlob, std::vector<std::uint8_t>{0, 0, 0, 32, 1})),
              "accepted");
}

TEST(PuTTYPrivateKeyProvider, RecognisesFirstLine) {
    PuTTYPrivateKeyProvider provider;
    struct Case {
        std::string text;
        bool expected;
    };
    // A version 1 line counts only if nothing follows the colon but the line end. The key must
    // start at the first byte: an empty line in front is enough to refuse it.
    const Case cases[] = {
        {kPlain3, true},
        {kPlain2, true},
        {"PuTTY-User-Key-File-1:\r\nrest", true},
        {"PuTTY-User-Key-File-1: ssh-rsa\n", false},
        {"\n" + kPlain3, false},
        {"", false},
        {"---- BEGIN SSH2 PUBLIC KEY ----\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(provider.isFormatted(bytes(c.text)), c.expected) << c.text;
    EXPECT_EQ(provider.create(bytes(kPlain3))->getFormattedKey(), bytes(kPlain3));
    // create refuses text it does not recognise at once, without waiting for toKeyPair.
    EXPECT_THROW(provider.create(bytes("ssh-ed25519 AAAA")), IOException);
    // Recognised, but version 1 files are not read.
    EXPECT_THROW(provider.create(bytes("PuTTY-User-Key-File-1:\n"))->toKeyPair(std::nullopt), IOException);
}

namespace {

// Builds a key blob from numbers in the order given. An empty algorithm leaves out the leading
// name, which is the form of a PuTTY private blob; the public blob starts with the name.
std::vector<std::uint8_t> blob(const std::string& algorithm, std::initializer_list<BigInteger> numbers) {
    ByteArrayWriter w;
    if (!algorithm.empty()) w.writeString(algorithm);
    for (const auto& n : numbers) w.writeBigInteger(n);
    return w.toByteArray();
}

BigInteger rsaParam(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate a new BIGNUM that the caller owns. It is handed to
    // BigInteger::adopt and not freed here.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    return BigInteger::adopt(bn);
}

}  // namespace

// The public blob must be the private blob's key: puttygen never writes another, and such a pair
// could not sign for its own public key.
TEST(PuTTYPrivateKeyFile, RefusesAPublicKeyThatIsNotThePrivateKeys) {
    // This message lacks the "could not be read" prefix of the other errors, so the tests can tell
    // a mismatched pair from a malformed file.
    const std::string mismatch = "The public key in the key file does not match its private key";
    // The two public lines of the fixtures joined into one, and below it their private line.
    const auto edPublic = *Base64::decode(std::string("AAAAC3NzaC1lZDI1NTE5AAAAIPXp62fgwbwXtDZs8KxQaV5/MUFpK/d9DOqTABGc8rjc"));
    const auto edPrivate = *Base64::decode(std::string("AAAAIIDWHzzSLdXnqC25uWeVTE12S86coMnDeEp1ME6ectgy"));
    ByteArrayWriter other;
    other.writeString("ssh-ed25519");
    other.writeBinaryString(std::vector<std::uint8_t>(32, 9));
    // The matching pair is read first. It proves that the built file and its MAC are right, so the
    // refusal on the next line can only come from the other public key.
    EXPECT_EQ(readError(plainVersion2("ssh-ed25519", edPublic, edPrivate)), "accepted");
    EXPECT_EQ(readError(plainVersion2("ssh-ed25519", other.toByteArray(), edPrivate)), mismatch);

    // RSA: the private blob's d, p and q must belong to the public blob's n and e.
    auto make = [] {
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        // The order fixes the indexes used below: 0 is n, 1 is e, 2 is d, 3 is p, 4 is q and 5 is
        // the inverse of q modulo p.
        std::vector<BigInteger> v = {rsaParam(k, "n"), rsaParam(k, "e"), rsaParam(k, "d"), rsaParam(k, "rsa-factor1"),
                                     rsaParam(k, "rsa-factor2"), rsaParam(k, "rsa-coefficient1")};
        // The numbers fetched above are separate copies, so they stay valid after the key is
        // freed.
        EVP_PKEY_free(k);
        return v;
    };
    const auto a = make(), b = make();
    // PuTTY stores d, p, q and the inverse in the private blob. The public blob holds e before n,
    // hence a[1] before a[0] below.
    const auto priv = blob("", {a[2], a[3], a[4], a[5]});
    EXPECT_EQ(readError(plainVersion2("ssh-rsa", blob("ssh-rsa", {a[1], a[0]}), priv)), "accepted");
    EXPECT_EQ(readError(plainVersion2("ssh-rsa", blob("ssh-rsa", {b[1], b[0]}), priv)), mismatch);
    // Adding 2 keeps d odd and about the same size, but it no longer undoes e. The primes still
    // match n, so only a check of d against e can refuse this file.
    EXPECT_EQ(readError(plainVersion2("ssh-rsa", blob("ssh-rsa", {a[1], a[0]}),
                                      blob("", {a[2].add(BigInteger(2)), a[3], a[4], a[5]}))),
              mismatch);

    // Sizes beyond the limits are refused before any arithmetic.
    const BigInteger big = BigInteger::one().shiftLeft(16391).add(BigInteger(1));
    EXPECT_EQ(readError(plainVersion2("ssh-rsa", blob("ssh-rsa", {a[1], big}), blob("", {big, big, big, big}))),
              "The PuTTY key could not be read! RSA key of 16392 bits exceeds the limit of 16384 bits");
    // Likewise 10007 + 1 = 10008 bits for p. The public blob holds p, q, g and y and the private
    // blob x; the small values do not form a real DSA key, so reaching them would give a different
    // error.
    const BigInteger bigP = BigInteger::one().shiftLeft(10007).add(BigInteger(1));
    EXPECT_EQ(readError(plainVersion2("ssh-dss", blob("ssh-dss", {bigP, BigInteger(7), BigInteger(2), BigInteger(5)}),
                                      blob("", {BigInteger(3)}))),
              "The PuTTY key could not be read! DSA key of 10008 bits exceeds the limit of 10000 bits");
}
