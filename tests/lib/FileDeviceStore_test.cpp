/*
 * Tests how device credentials, DPoP keys and the default server are kept in files, and how the
 * secrets among them are sealed. A store turns a server URL into a folder name, and initServer has
 * to create that folder before anything is saved in it. The credentials hold a key id, which leads
 * to the file of the matching DPoP key. The tests often write files behind the store's back to
 * imitate older layouts, damaged content and interrupted writes, then check what the next load or
 * save makes of them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/Text.h"
#include "common/util/SecureRandom.h"
#include "lib/AbstractFileDeviceStore.h"
#include "lib/DeviceStoreEncryption.h"
#include "support/Errors.h"
#include "support/TempDir.h"

namespace quorlin::lib {
namespace {
namespace files = common::files;
using nlohmann::json;
using quorlin::test::messageOf;

// Gives the same secret for every server. When data sealed for one server does not open for
// another, the difference therefore comes from the server string used by the encryption, not from
// the secret.
class FixedSecret : public AesGcmDeviceStoreEncryption::SecretSupplier {
public:
    explicit FixedSecret(std::string s) : secret_(std::move(s)) {}
    std::vector<std::uint8_t> secret(const std::string&) override { return {secret_.begin(), secret_.end()}; }
    std::string secret_;
};

// Every call builds a new object, yet objects with the same secret open each other's data. Tests
// use this to prepare sealed files that a store can read.
std::shared_ptr<AesGcmDeviceStoreEncryption> encryption(const std::string& secret = "s3cret") {
    return std::make_shared<AesGcmDeviceStoreEncryption>(std::make_shared<FixedSecret>(secret),
                                                         [](std::span<std::uint8_t> out) { common::SecureRandom::nextBytes(out); });
}

// Two of these on one folder share nothing in memory that the tests set up, only the files, which
// is how a store with another secret is tried on existing data.
class TestStore : public AbstractFileDeviceStore {
public:
    explicit TestStore(const std::string& dir, const std::string& secret = "s3cret")
        : AbstractFileDeviceStore(dir, encryption(secret)) {}
};

TEST(AesGcmDeviceStoreEncryption, SealsAndOpensPerServer) {
    auto enc = encryption();
    for (const std::string& plain : {std::string(""), std::string("token"), std::string("gr\xc3\xbc\xc3\x9f \xe2\x82\xac")}) {
        std::string a = enc->encrypt("https://h", plain);
        std::string b = enc->encrypt("https://h", plain);
        EXPECT_EQ(a.rfind("v1:", 0), 0u);
        EXPECT_NE(a, b);  // fresh IV
        EXPECT_EQ(enc->decrypt("https://h", a), plain);
        EXPECT_EQ(enc->decrypt("https://h", b), plain);
    }
    // The prefix takes 3 characters, the IV of 12 bytes 16 in base64, and the separator 1. Ten
    // bytes of text with a tag of 16 make 26 bytes, which are 36 characters with padding: 3 + 16 +
    // 1 + 36 = 56.
    EXPECT_EQ(enc->encrypt("https://h", "0123456789").size(), 56u);
    std::string sealed = enc->encrypt("https://h", "token");
    // The server string counts exactly as written: 443 is the default port of https, but naming it
    // makes a different context.
    EXPECT_THROW(enc->decrypt("https://h:443", sealed), common::AEADBadTagException);
    EXPECT_THROW(encryption("other")->decrypt("https://h", sealed), common::AEADBadTagException);
    std::string tampered = sealed;
    // The text and its tag are 5 + 16 = 21 bytes, which need no base64 padding, so each character
    // carries six bits. Choosing A or B guarantees a real change that still decodes, and the
    // failure then comes from the authentication.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_THROW(enc->decrypt("https://h", tampered), common::AEADBadTagException);
}

TEST(AesGcmDeviceStoreEncryption, RefusedPayloadsAndSecrets) {
    auto enc = encryption();
    // One input lacks a part, one has an unknown version and one has no structure at all; all
    // three get the same message.
    for (const std::string& bad : {std::string("v1:abc"), std::string("v2:a:b"), std::string("plain-token")})
        EXPECT_EQ(messageOf<common::IllegalStateException>([&] { enc->decrypt("https://h", bad); }),
                  "Unsupported encrypted payload format")
            << bad;
    std::string sealed = enc->encrypt("https://h", "x");
    // A surplus part is refused too, but as an illegal argument and not with the format message
    // above.
    EXPECT_THROW(enc->decrypt("https://h", sealed + ":more"), common::IllegalArgumentException);
    auto empty = AesGcmDeviceStoreEncryption(std::make_shared<FixedSecret>(""),
                                             [](std::span<std::uint8_t> out) { common::SecureRandom::nextBytes(out); });
    // Without key material both directions must fail before any work is done with an empty secret.
    // The payload for decrypt was sealed with a usable one, so its format is not what is refused.
    EXPECT_EQ(messageOf<common::IllegalStateException>([&] { empty.encrypt("https://h", "x"); }),
              "Encryption secret supplier returned no key material");
    EXPECT_EQ(messageOf<common::IllegalStateException>([&] { empty.decrypt("https://h", sealed); }),
              "Encryption secret supplier returned no key material");
}

TEST(FileDeviceStore, ServerKeys) {
    EXPECT_EQ(AbstractFileDeviceStore::toServerKey("https://h:8443"), "h_8443");
    EXPECT_EQ(AbstractFileDeviceStore::toServerKey("http://h"), "h");
    EXPECT_EQ(AbstractFileDeviceStore::toServerKey("https://[::1]:8443"), "[__1]_8443");
    EXPECT_EQ(AbstractFileDeviceStore::toServerKey("https://h///"), "h");
    EXPECT_EQ(AbstractFileDeviceStore::toServerKey("HTTPS://h"), "HTTPS___h");
    EXPECT_EQ(messageOf<common::IllegalArgumentException>([] { AbstractFileDeviceStore::toServerKey("   "); }),
              "Server URL cannot be blank");
    // Keys that would name the base folder or its parent are refused.
    for (const char* s : {"https://", "https://..", "http://./"})
        EXPECT_THROW(AbstractFileDeviceStore::toServerKey(s), common::IllegalArgumentException) << s;
}

TEST(FileDeviceStore, DefaultServerAndFolders) {
    test::TempDir tmp;
    std::string base = tmp.file("store/.tarvel");
    TestStore store(base);
    EXPECT_FALSE(store.getDefaultServer());
    EXPECT_FALSE(files::exists(base));  // nothing created by reading
    store.setDefaultServer("https://h");
    EXPECT_EQ(store.getDefaultServer(), "https://h");
    EXPECT_EQ(files::modeOf(base), 0700u);
    EXPECT_EQ(files::modeOf(base + "/defaults.json"), 0600u);
    EXPECT_EQ(json::parse(files::readText(base + "/defaults.json")), json::parse(R"({"defaultServer":"https://h"})"));

    // Replaces the file without the store knowing. The next read has to show the new content, so
    // the store may not hold on to the value it set earlier.
    files::writeAtomic(base + "/defaults.json", std::string(R"({"defaultServer":"  ","x":1})"));
    // A blank value counts as no default, just like a missing file.
    EXPECT_FALSE(store.getDefaultServer());
    files::writeAtomic(base + "/defaults.json", std::string(R"({"other":true,"defaultServer":"https://h:1/"})"));
    // The URL comes back as it was stored, with its final slash; resolveServer is the one that
    // removes it.
    EXPECT_EQ(store.getDefaultServer(), "https://h:1/");
    files::writeAtomic(base + "/defaults.json", std::string(R"({"defaultServer":)"));
    // A file cut off in the middle is an error, not an absent default, and so is a value of the
    // wrong type below.
    EXPECT_THROW(store.getDefaultServer(), common::JsonException);
    files::writeAtomic(base + "/defaults.json", std::string(R"({"defaultServer":{"a":1}})"));
    EXPECT_THROW(store.getDefaultServer(), common::JsonException);

    store.initServer("https://h:8443");
    EXPECT_EQ(files::modeOf(base + "/h_8443"), 0700u);
    ::chmod((base + "/h_8443").c_str(), 0750);
    store.initServer("https://h:8443");  // an existing folder is left as it is
    EXPECT_EQ(files::modeOf(base + "/h_8443"), 0750u);
}

// Follows one credentials file from saving to loading, then through wrong contexts, absent fields
// and content edited by hand.
TEST(FileDeviceStore, CredentialsRoundTripSealedOnDisk) {
    test::TempDir tmp;
    TestStore store(tmp.path());
    const std::string server = "https://h:8443";
    store.initServer(server);
    DeviceCredentials c(server, "access-1", "refresh-1", 1700000000, "kid-1");
    store.saveCredentials(c);
    EXPECT_EQ(store.loadCredentials(server), c);
    std::string path = tmp.file("h_8443/config.json");
    EXPECT_EQ(files::modeOf(path), 0600u);
    std::string raw = files::readText(path);
    EXPECT_EQ(raw.find("access-1"), std::string::npos);
    EXPECT_EQ(raw.find("refresh-1"), std::string::npos);
    EXPECT_NE(raw.find('\n'), std::string::npos);  // indented
    // The ordered variant keeps the members as they stand in the file; plain json would sort them
    // by name and hide their real order.
    auto j = nlohmann::ordered_json::parse(raw);
    std::vector<std::string> order;
    for (auto it = j.begin(); it != j.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"serverUrl", "accessToken", "refreshToken", "accessTokenExpiresAt", "keyId"}));
    EXPECT_EQ(j["serverUrl"], server);
    EXPECT_EQ(j["keyId"], "kid-1");
    // The "enc::" in front of the sealed value is what tells a sealed token from a plain one when
    // the file is loaded.
    EXPECT_EQ(j["accessToken"].get<std::string>().rfind("enc::v1:", 0), 0u);
    EXPECT_EQ(j["refreshToken"].get<std::string>().rfind("enc::v1:", 0), 0u);

    // The key context is the server string: the same folder read as http:// does not open.
    EXPECT_THROW(store.loadCredentials("http://h:8443"), common::AEADBadTagException);
    // A store under another secret cannot read the tokens.
    EXPECT_THROW(TestStore(tmp.path(), "other").loadCredentials(server), common::AEADBadTagException);

    // An absent refresh token is written as null and read back absent.
    DeviceCredentials noRefresh(server, "access-2", std::nullopt, 5, std::nullopt);
    store.saveCredentials(noRefresh);
    EXPECT_EQ(store.loadCredentials(server), noRefresh);
    auto j2 = json::parse(files::readText(path));
    EXPECT_TRUE(j2["refreshToken"].is_null());
    EXPECT_TRUE(j2["keyId"].is_null());

    // Plain tokens (no "enc::") load as they are; unknown members and missing ones are tolerated.
    files::writeAtomic(path, std::string(R"({"serverUrl":"https://h:8443","accessToken":"plain","extra":[1],"keyId":"k"})"));
    auto plain = store.loadCredentials(server);
    // Has to be fatal, because the lines below dereference the result.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->accessToken(), "plain");
    EXPECT_FALSE(plain->refreshToken());
    // A missing expiry reads as 0, while one of the wrong type, as in the next file, is an error.
    EXPECT_EQ(plain->accessTokenExpiresAt(), 0);
    files::writeAtomic(path, std::string(R"({"serverUrl":"https://h:8443","accessTokenExpiresAt":"soon"})"));
    EXPECT_THROW(store.loadCredentials(server), common::JsonException);
}

// saveCredentials does not create the folder of a server; without initServer it fails, and the
// folder is still absent afterwards.
TEST(FileDeviceStore, SavingIntoAMissingFolderFailsAndLeavesNoFile) {
    test::TempDir tmp;
    TestStore store(tmp.path());
    EXPECT_THROW(store.saveCredentials(DeviceCredentials("https://h", "a", "r", 1, "k")), common::IOException);
    EXPECT_FALSE(files::exists(tmp.file("h")));
}

TEST(FileDeviceStore, DpopKeyIsSealedWithoutPrefix) {
    test::TempDir tmp;
    TestStore store(tmp.path());
    EXPECT_EQ(messageOf<common::IllegalStateException>([&] { store.loadDpopPrivateKey("https://h"); }),
              "DPoP key not found for https://h \u2014 initialize and authorize this server first");
    store.initServer("https://h");
    auto signer = DpopSigner::generate();
    store.saveDpopPrivateKey("https://h", signer.toPrivateKeyJwkJson());
    // The name carries the key id, which the store takes from the JWK it is given.
    const std::string keyFile = tmp.file("h/dpop-key-" + signer.getKeyId() + ".enc");
    std::string raw = files::readText(keyFile);
    // A key file holds nothing but the sealed value, so it has no "enc::" marker, unlike the
    // tokens in config.json.
    EXPECT_EQ(raw.rfind("v1:", 0), 0u);
    EXPECT_EQ(raw.find('\n'), std::string::npos);
    EXPECT_EQ(files::modeOf(keyFile), 0600u);
    // The credentials name the key, and the loads below find the file through that id, so they are
    // saved first.
    store.saveCredentials(DeviceCredentials("https://h", "a", "r", 1, signer.getKeyId()));
    EXPECT_EQ(store.loadDpopPrivateKey("https://h"), signer.toPrivateKeyJwkJson());
    EXPECT_EQ(store.loadDpopSigner("https://h").getKeyId(), signer.getKeyId());
}

// The id becomes part of a file name, so whatever could leave the folder, hide the file or grow
// too long gives no name at all: a slash, a leading dot, a space or 129 characters. A UUID passes
// unchanged.
TEST(FileDeviceStore, KeyFileNamesComeOnlyFromUsableKeyIds) {
    EXPECT_EQ(AbstractFileDeviceStore::keyFileName("0b5c8d2e-aa11-4f3e-9c1d-7e2f00a1b2c3"),
              "dpop-key-0b5c8d2e-aa11-4f3e-9c1d-7e2f00a1b2c3.enc");
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("../x"),
          std::optional<std::string>("a/b"), std::optional<std::string>(".hidden"), std::optional<std::string>("a b"),
          std::optional<std::string>(std::string(129, 'a'))})
        EXPECT_FALSE(AbstractFileDeviceStore::keyFileName(id)) << id.value_or("(none)");
}

// The layout of folders written before keys were named: the key in "dpop-key.enc".
TEST(FileDeviceStore, UnnamedKeysLoadMoveOnTheNextSaveAndAMismatchIsReported) {
    test::TempDir tmp;
    TestStore store(tmp.path());
    const std::string server = "https://h";
    store.initServer(server);
    auto signer = DpopSigner::generate();
    // Sealed with the default secret, the same one the store uses, so the store can open a file it
    // did not write.
    files::writeAtomic(tmp.file("h/dpop-key.enc"), encryption()->encrypt(server, signer.toPrivateKeyJwkJson()));
    DeviceCredentials creds(server, "a", "r", 1, signer.getKeyId());
    // The tokens are written plain here, which the store accepts on loading.
    files::writeAtomic(tmp.file("h/config.json"),
                       json{{"serverUrl", server}, {"accessToken", "a"}, {"refreshToken", "r"},
                            {"accessTokenExpiresAt", 1}, {"keyId", signer.getKeyId()}}
                           .dump(2));
    EXPECT_EQ(store.loadCredentials(server), creds);
    // No file carries the key's id yet, so the load has to fall back to the unnamed one.
    EXPECT_EQ(store.loadDpopSigner(server).getKeyId(), signer.getKeyId());

    // A refresh saves the credentials: the key moves to the name they give it.
    store.saveCredentials(creds);
    // The move leaves one copy only: the old name is gone and the new one exists.
    EXPECT_FALSE(files::exists(tmp.file("h/dpop-key.enc")));
    EXPECT_TRUE(files::exists(tmp.file("h/dpop-key-" + signer.getKeyId() + ".enc")));
    EXPECT_EQ(store.loadDpopSigner(server).getKeyId(), signer.getKeyId());

    // A key and credentials of two registrations (the unnamed key of a newer one beside the
    // credentials of an older) are refused on load, and no save moves that key.
    std::filesystem::remove(tmp.file("h/dpop-key-" + signer.getKeyId() + ".enc"));
    // With the named file removed, the credentials still give the id of the first signer while the
    // only key present belongs to another.
    auto newer = DpopSigner::generate();
    files::writeAtomic(tmp.file("h/dpop-key.enc"), encryption()->encrypt(server, newer.toPrivateKeyJwkJson()));
    const std::string expected = "The DPoP key stored for https://h (key id " + newer.getKeyId() +
                                 ") is not the key its credentials name (" + signer.getKeyId() +
                                 ") \u2014 run 'tarvel init https://h' again";
    EXPECT_EQ(messageOf<common::IllegalStateException>([&] { store.loadDpopSigner(server); }), expected);
    // Moving the key now would file it under an id that is not its own and hide the mismatch, so
    // the save has to leave it where it is.
    store.saveCredentials(creds);
    EXPECT_TRUE(files::exists(tmp.file("h/dpop-key.enc")));
    EXPECT_EQ(messageOf<common::IllegalStateException>([&] { store.loadDpopSigner(server); }), expected);
}

TEST(FileDeviceStore, SavesRemoveWhatInterruptedWritesLeft) {
    test::TempDir tmp;
    TestStore store(tmp.path());
    store.initServer("https://h");
    // The names follow one pattern: a dot, the name of the target file, twelve hexadecimal digits
    // and ".tmp". The three stand for the credentials, the unnamed key and a named key.
    const std::vector<std::string> leftovers = {".config.json.0011aabbccdd.tmp", ".dpop-key.enc.0011aabbccdd.tmp",
                                                ".dpop-key-k.enc.0011aabbccdd.tmp"};
    for (const auto& name : leftovers) files::writeAtomic(tmp.file("h/" + name), std::string("x"));
    files::writeAtomic(tmp.file(".defaults.json.0011aabbccdd.tmp"), std::string("x"));
    files::writeAtomic(tmp.file("h/.other.tmp"), std::string("x"));  // not a file of the store
    store.saveCredentials(DeviceCredentials("https://h", "a", "r", 1, "k"));
    EXPECT_FALSE(files::exists(tmp.file("h/" + leftovers[0])));
    // Saving credentials clears only the leftovers of config.json; those of the keys wait for a
    // key to be saved.
    EXPECT_TRUE(files::exists(tmp.file("h/" + leftovers[1])));
    store.saveDpopPrivateKey("https://h", DpopSigner::generate().toPrivateKeyJwkJson());
    // Saving one key clears the leftovers of all key files, even that of "k", which is not the id
    // of the new key.
    for (const auto& name : leftovers) EXPECT_FALSE(files::exists(tmp.file("h/" + name))) << name;
    EXPECT_TRUE(files::exists(tmp.file("h/.other.tmp")));
    store.setDefaultServer("https://h");
    EXPECT_FALSE(files::exists(tmp.file(".defaults.json.0011aabbccdd.tmp")));
}

TEST(FileDeviceStore, ListServersSkipsWhatIsNotAServer) {
    test::TempDir tmp;
    TestStore store(tmp.file("missing"));
    // A store whose folder does not exist has no servers; that is not an error.
    EXPECT_TRUE(store.listServers().empty());
    TestStore real(tmp.path());
    for (const char* s : {"https://a", "https://b:8443"}) {
        real.initServer(s);
        real.saveCredentials(DeviceCredentials(s, "t", std::nullopt, 1, "k"));
    }
    // Four things that are no servers: a plain file, a folder without config.json, one with
    // unreadable JSON and one with a blank URL. A damaged entry is passed over so that it cannot
    // hide the others, although loading its credentials directly would fail.
    files::writeAtomic(tmp.file("loose-file"), std::string("x"));
    files::createDirectories(tmp.file("empty"));
    files::createDirectories(tmp.file("broken"));
    files::writeAtomic(tmp.file("broken/config.json"), std::string("{nope"));
    files::createDirectories(tmp.file("blank"));
    files::writeAtomic(tmp.file("blank/config.json"), std::string(R"({"serverUrl":" "})"));
    auto list = real.listServers();
    // The order of the list is not part of what is promised, so it is sorted before the
    // comparison.
    std::sort(list.begin(), list.end());
    // The full URLs can only come from the saved serverUrl, since a folder name like b_8443 has
    // lost the scheme and the colon.
    EXPECT_EQ(list, (std::vector<std::string>{"https://a", "https://b:8443"}));
}

TEST(FileDeviceStore, LocksAreOwnerOnlyLockFilesTakenInOrder) {
    test::TempDir tmp;
    TestStore store(tmp.path() + "/store");
    EXPECT_FALSE(store.lockServer("https://h"));  // nothing stored: nothing to serialise
    {
        // Each lock is held as long as the returned object lives, so the braces decide when both
        // are released. The defaults come first and the server second, the order that keeps two
        // holders from waiting for each other.
        auto defaults = store.lockDefaults();
        ASSERT_TRUE(defaults);
        store.initServer("https://h");
        auto server = store.lockServer("https://h");
        ASSERT_TRUE(server);
        // A thread takes a lock again that it holds, but never the defaults after a server.
        EXPECT_TRUE(store.lockServer("https://h"));
        // Works although a server lock is held and the store is a different object, because this
        // thread already has the defaults lock.
        EXPECT_TRUE(TestStore(tmp.path() + "/store").lockDefaults());
    }
    EXPECT_EQ(files::modeOf(tmp.file("store/.lock")), 0600u);
    EXPECT_EQ(files::modeOf(tmp.file("store/h/.lock")), 0600u);
    EXPECT_EQ(store.listServers(), std::vector<std::string>{});  // lock files are no servers
    {
        auto server = store.lockServer("https://h");
        // The defaults lock was released with the block above, so taking it now would be a fresh
        // lock after a server's. That is refused at once, with the held lock named, instead of
        // waiting.
        EXPECT_EQ(messageOf<common::IllegalStateException>([&] { store.lockDefaults(); }),
                  "The defaults lock is taken after the lock of " + tmp.file("store/h/.lock"));
    }
    // A link planted at a lock file is not followed, and nothing is created through it.
    ASSERT_EQ(::unlink(tmp.file("store/h/.lock").c_str()), 0);
    // The target does not exist, so opening through the link with permission to create would make
    // it appear.
    ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), tmp.file("store/h/.lock").c_str()), 0);
    EXPECT_THROW(store.lockServer("https://h"), common::IOException);
    EXPECT_FALSE(files::exists(tmp.file("elsewhere")));
    ASSERT_EQ(::unlink(tmp.file("store/h/.lock").c_str()), 0);
    // A FIFO is no link and passes that check, but opening one can block until another process
    // opens the other end, so it has to be refused and not waited on.
    ASSERT_EQ(::mkfifo(tmp.file("store/h/.lock").c_str(), 0600), 0);
    EXPECT_EQ(messageOf<common::IOException>([&] { store.lockServer("https://h"); }),
              "Lock file " + tmp.file("store/h/.lock") + " is not a regular file");
}

TEST(DeviceStore, ResolveServerAndCredentialText) {
    test::TempDir tmp;
    TestStore store(tmp.path());
    // A blank argument counts as no server given, and with no default stored either the message
    // tells the user what to run.
    EXPECT_EQ(messageOf<common::IllegalStateException>([&] { store.resolveServer(std::string(" ")); }),
              "No server specified and no default server configured. Run 'tarvel init <server>' first.");
    store.setDefaultServer("https://h:8443/");
    // The default is stored with a final slash and resolved without it, so that both spellings
    // give the same server string, on which the sealing depends.
    EXPECT_EQ(store.resolveServer(std::nullopt), "https://h:8443");
    EXPECT_EQ(store.resolveServer(std::string("")), "https://h:8443");
    // A name without a scheme gets https; any scheme such as ftp is refused below and not
    // replaced.
    EXPECT_EQ(store.resolveServer(std::string("other")), "https://other");
    EXPECT_THROW(store.resolveServer(std::string("ftp://x")), common::IllegalArgumentException);

    DeviceCredentials c("https://h", "secret-access", "secret-refresh", 9, std::nullopt);
    // The text leaves out both tokens, so credentials can be logged without giving them away. A
    // missing key id prints as null.
    EXPECT_EQ(c.toString(), "DeviceCredentials{serverUrl='https://h', keyId='null'}");
    DeviceCredentials d("https://h", "secret-access", std::nullopt, 9, std::nullopt);
    // The two differ only in the refresh token, so equality has to take it into account.
    EXPECT_NE(c, d);
    EXPECT_EQ(std::hash<DeviceCredentials>()(c), std::hash<DeviceCredentials>()(c));
}

}  // namespace
}  // namespace quorlin::lib
