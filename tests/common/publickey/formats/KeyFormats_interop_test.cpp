// Key files written by puttygen and ssh-keygen, read back and compared by fingerprint; the RFC
// 4716 files this library writes are read by ssh-keygen.
#include <gtest/gtest.h>

#include <memory>

#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/SECSHPublicKeyFile.h"
#include "common/publickey/SSHCOMPrivateKeyFile.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/publickey/putty/PuTTYPrivateKeyFile.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/Text.h"
#include "support/Bytes.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace quorlin::common;
using quorlin::test::readTextFile;
using quorlin::test::runChecked;
using quorlin::test::TempDir;
using quorlin::test::bytes;

namespace {

// The non-ASCII letter and the spaces make the exact bytes matter: puttygen reads them from a file
// while the library is handed this same string, and both must derive the same key.
const std::string kPassphrase = "pässphrase with spaces";

// One key type under test. The name is also the base of the key's file names and its index in
// fingerprints_, so it has to be unique.
struct Kind {
    std::string name;
    std::vector<std::string> generate;  // puttygen arguments
    // When false, the fingerprint comes from puttygen instead, and the ssh-keygen half of the RFC
    // 4716 test skips the type.
    bool openssh;                       // ssh-keygen knows the type
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> list = {
        {"rsa", {"-t", "rsa", "-b", "2048"}, true},
        {"dsa", {"-t", "dsa", "-b", "1024"}, true},
        {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, true},
        {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, true},
        {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, true},
        {"ed25519", {"-t", "ed25519"}, true},
        {"ed448", {"-t", "ed448"}, false},
    };
    return list;
}

struct Variant {
    std::string name;
    // Only the first element is passed on, so several settings go into one comma-separated string,
    // as in the argon2i entry below.
    std::vector<std::string> params;  // --ppk-param value, empty for none
    bool encrypted;
};

const std::vector<Variant>& variants() {
    static const std::vector<Variant> list = {
        {"v3-plain", {}, false},
        {"v2-plain", {"version=2"}, false},
        {"v2-aes", {"version=2"}, true},
        {"v3-argon2id", {}, true},  // puttygen's own cost choice
        {"v3-argon2i", {"kdf=argon2i,memory=1024,passes=2,parallelism=2"}, true},
        {"v3-argon2d", {"kdf=argon2d,memory=512,passes=1,parallelism=1"}, true},
    };
    return list;
}

// The SHA-256 fingerprint field of "bits SHA256:... comment (type)".
std::string fingerprintField(const std::string& line) {
    // The second word is the fingerprint in ssh-keygen's output. A line that is too short gives an
    // empty string, which the "SHA256:" check in the suite setup then reports.
    auto words = text::split(text::trim(line), " ", false);
    return words.size() > 1 ? words[1] : "";
}

// Holds the two CBC ciphers the encrypted files need: AES-256 for PuTTY version 2 and Triple-DES
// for the SSH2 private keys. They are passed in explicitly because the default registry leaves CBC
// off.
ComponentFactory<SshCipher> cbcCiphers() {
    ComponentFactory<SshCipher> ciphers;
    ciphers.add(std::make_shared<AES256Cbc::AES256CbcFactory>());
    ciphers.add(std::make_shared<TripleDesCbc::TripleDesCbcFactory>());
    return ciphers;
}

// Checks both halves of a pair. The fingerprint ties the public key to the one the external tool
// reported, and a signature made with the private key must verify under that public key, which a
// wrongly read private half would fail.
void expectWorkingPair(const SshKeyPair& pair, const std::string& fingerprint, const std::string& what) {
    // A failed ASSERT leaves only this helper, which protects the dereferences below; the calling
    // loop goes on with its next file.
    ASSERT_TRUE(pair.getPublicKey() && pair.getPrivateKey()) << what;
    EXPECT_EQ(pair.getPublicKey()->getFingerprint(), fingerprint) << what;
    const std::vector<std::uint8_t> data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    // The cast is needed because sign is not a const method, while callers may pass a temporary
    // that binds to the const reference.
    auto signature = const_cast<SshKeyPair&>(pair).sign(data, pair.getPublicKey()->getSigningAlgorithm());
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(signature, data)) << what;
}

// Shares one set of generated keys among the tests, since key generation is slow. The members are
// static because the suite setup runs before any fixture object exists. Tests add files to the
// same directory, so each must choose names the others do not use.
class KeyFormatsInterop : public ::testing::Test {
protected:
    // For each kind the .ppk is made first, because the .pub file, the fingerprint and later
    // conversions are all derived from it. The passphrase file is written here too, ready for the
    // encrypted conversions. /dev/null reads as an empty passphrase, so these base keys are
    // unencrypted.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        writeFile("pass", kPassphrase);
        for (const auto& kind : kinds()) {
            std::vector<std::string> args = {"puttygen"};
            args.insert(args.end(), kind.generate.begin(), kind.generate.end());
            // The comment contains ": ", the separator between a header's name and value, so a
            // reader that splits at the wrong place gets the comment wrong.
            args.insert(args.end(), {"-C", "key: " + kind.name, "-q", "-o", path(kind.name + ".ppk"),
                                     "--new-passphrase", "/dev/null"});
            runChecked(args);
            if (kind.openssh) {
                runChecked({"puttygen", path(kind.name + ".ppk"), "-O", "public-openssh", "-o",
                            path(kind.name + ".pub")});
                fingerprints_[kind.name] =
                    fingerprintField(runChecked({"ssh-keygen", "-l", "-E", "sha256", "-f", path(kind.name + ".pub")}));
            } else {
                // puttygen prints the algorithm name before the bit count, so the fingerprint is
                // the third word here and not the second. A shorter line makes at() throw.
                auto line = runChecked({"puttygen", path(kind.name + ".ppk"), "-l", "-E", "sha256"});
                fingerprints_[kind.name] = text::split(text::trim(line), " ", false).at(2);
            }
            ASSERT_TRUE(text::startsWith(fingerprints_[kind.name], "SHA256:")) << kind.name;
        }
    }
    // Destroys the directory object when the suite ends instead of leaving it to static
    // destruction.
    static void TearDownTestSuite() { dir_.reset(); }

    static std::string path(const std::string& name) { return dir_->file(name); }
    static void writeFile(const std::string& name, const std::string& content) {
        quorlin::test::writeTextFile(path(name), content);
    }
    // A copy of the kind's key in another format.
    static std::string convert(const std::string& kind, const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"puttygen", path(kind + ".ppk"), "-o", path(out)};
        // Relies on callers putting "-O" and the format first in extra, so that extra[1] is the
        // format. A public export carries no passphrase and is made without -P; for the private
        // formats the new passphrase comes from the file named after --new-passphrase.
        if (extra.size() < 2 || extra[1] != "public") args.push_back("-P");  // write a new passphrase
        args.insert(args.end(), extra.begin(), extra.end());
        runChecked(args);
        return readTextFile(path(out));
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::map<std::string, std::string> fingerprints_;
};

}  // namespace

TEST_F(KeyFormatsInterop, ReadsPuttygenFilesOfEveryTypeVersionAndKdf) {
    const auto ciphers = cbcCiphers();
    for (const auto& kind : kinds()) {
        for (const auto& variant : variants()) {
            std::vector<std::string> extra = {"-O", "private", "--new-passphrase",
                                              variant.encrypted ? path("pass") : "/dev/null"};
            // Without this option puttygen uses its own defaults, which the v3-plain and
            // v3-argon2id variants depend on.
            if (!variant.params.empty()) extra.insert(extra.end(), {"--ppk-param", variant.params.front()});
            const auto what = kind.name + " " + variant.name;
            const auto text = convert(kind.name, what + ".ppk", extra);
            // Parsing through the factory also tests that the format is recognised. The reference
            // cast throws std::bad_cast if another reader was chosen.
            auto parsed = SshPrivateKeyFileFactory::parse(bytes(text));
            auto& file = dynamic_cast<PuTTYPrivateKeyFile&>(*parsed);
            expectWorkingPair(file.toKeyPair(variant.encrypted ? std::optional(kPassphrase) : std::nullopt, ciphers),
                              fingerprints_[kind.name], what);
            if (variant.encrypted) {
                // The same object has just been read with the right passphrase, so this also shows
                // that no earlier result is reused. The wrong key is noticed by the MAC check,
                // hence the message about the MAC and not about the passphrase.
                try {
                    file.toKeyPair(std::string("not it"), ciphers);
                    ADD_FAILURE() << what << ": wrong passphrase accepted";
                } catch (const IOException& e) {
                    EXPECT_EQ(e.getMessage(),
                              "The PuTTY key could not be read! Invalid mac in PuTTY private key file")
                        << what;
                }
            }
        }
    }
}

TEST_F(KeyFormatsInterop, CommentWithSurroundingSpacesKeepsTheMacValid) {
    // The MAC covers the comment exactly as written, spaces at either end included.
    runChecked({"puttygen", "-t", "ed25519", "-C", "  spaced comment  ", "-q", "-o", path("spaced.ppk"),
                "--new-passphrase", "/dev/null"});
    auto line = runChecked({"puttygen", path("spaced.ppk"), "-l", "-E", "sha256"});
    const auto fingerprint = text::split(text::trim(line), " ", false).at(2);
    const auto ciphers = cbcCiphers();
    for (const auto& variant : variants()) {
        // These three cover an unencrypted version 3 file, the version 2 MAC and a version 3 MAC
        // whose key comes from Argon2.
        if (variant.name != "v3-plain" && variant.name != "v2-aes" && variant.name != "v3-argon2id") continue;
        std::vector<std::string> extra = {"-O", "private", "--new-passphrase",
                                          variant.encrypted ? path("pass") : "/dev/null"};
        if (!variant.params.empty()) extra.insert(extra.end(), {"--ppk-param", variant.params.front()});
        const auto text = convert("spaced", "spaced " + variant.name + ".ppk", extra);
        PuTTYPrivateKeyFile file(bytes(text));
        expectWorkingPair(file.toKeyPair(variant.encrypted ? std::optional(kPassphrase) : std::nullopt, ciphers),
                          fingerprint, "spaced " + variant.name);
    }
}

TEST_F(KeyFormatsInterop, ReadsSsh2EncryptedPrivateKeysFromPuttygen) {
    const auto ciphers = cbcCiphers();
    for (const std::string kind : {"rsa", "dsa"}) {
        const auto plain = convert(kind, kind + ".sshcom", {"-O", "private-sshcom", "--new-passphrase", "/dev/null"});
        const auto encrypted =
            convert(kind, kind + "-enc.sshcom", {"-O", "private-sshcom", "--new-passphrase", path("pass")});
        // Makes sure puttygen really wrote the SSH2 private format before the reader is judged on
        // it.
        ASSERT_TRUE(text::startsWith(plain, SSHCOMPrivateKeyFile::BEGIN)) << plain;

        // No cipher list is passed: a plain file is read even with the default registry.
        expectWorkingPair(SSHCOMPrivateKeyFile(bytes(plain)).toKeyPair(std::nullopt), fingerprints_[kind],
                          kind + " plain");
        auto parsed = SshPrivateKeyFileFactory::parse(bytes(encrypted));
        auto& file = dynamic_cast<SSHCOMPrivateKeyFile&>(*parsed);
        expectWorkingPair(file.toKeyPair(kPassphrase, ciphers), fingerprints_[kind], kind + " encrypted");
        // Unlike the PuTTY reader, this one reports a wrong passphrase with its own exception
        // type.
        EXPECT_THROW(file.toKeyPair(std::string("not it"), ciphers), InvalidPassphraseException) << kind;
        // Triple-DES CBC is off in the default client-to-server registry.
        try {
            file.toKeyPair(kPassphrase);
            ADD_FAILURE() << "read without 3des-cbc";
        } catch (const SshIOException& e) {
            // The thrown exception wraps the actual cause, so the message is taken from the inner
            // one.
            EXPECT_EQ(e.getRealException().getMessage(), "3des-cbc is not supported");
        }
    }
}

TEST_F(KeyFormatsInterop, Rfc4716FilesRoundTripThroughSshKeygen) {
    for (const auto& kind : kinds()) {
        if (!kind.openssh) continue;
        // ssh-keygen's export is read.
        const auto exported = runChecked({"ssh-keygen", "-e", "-m", "RFC4716", "-f", path(kind.name + ".pub")});
        SECSHPublicKeyFile file(bytes(exported));
        EXPECT_EQ(file.toPublicKey()->getFingerprint(), fingerprints_[kind.name]) << kind.name;

        // What this library writes is imported by ssh-keygen as the same key.
        file.setHeaderValue("Comment", "\"a comment long enough to be folded over more than one line of the "
                                       "armour, as the format allows\"");
        // The header is longer than 70 characters and is written folded, so ssh-keygen has to join
        // the continuation lines to reach the key data.
        writeFile(kind.name + ".rfc", file.toString());
        const auto imported = runChecked({"ssh-keygen", "-i", "-m", "RFC4716", "-f", path(kind.name + ".rfc")});
        const auto original = text::split(readTextFile(path(kind.name + ".pub")), " ", false);
        // Both lines have the form "type base64 comment". Only the Base64 field is compared,
        // because the comment was changed above and is not expected to match.
        EXPECT_EQ(text::split(text::trim(imported), " ", false).at(1), original.at(1)) << kind.name;
    }
    // puttygen's RFC 4716 export, for every type including Ed448.
    for (const auto& kind : kinds()) {
        // With "public" as the format, convert leaves out -P.
        const auto text = convert(kind.name, kind.name + ".ssh2pub", {"-O", "public"});
        auto file = SshPublicKeyFileFactory::parse(bytes(text));
        EXPECT_EQ(file->toPublicKey()->getFingerprint(), fingerprints_[kind.name]) << kind.name;
        // The quotes belong to the header value as puttygen writes it, and getHeaderValue returns
        // them unchanged.
        EXPECT_EQ(dynamic_cast<SECSHPublicKeyFile&>(*file).getHeaderValue("Comment"), "\"key: " + kind.name + "\"");
    }
}
