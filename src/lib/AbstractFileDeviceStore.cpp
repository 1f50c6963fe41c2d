/*
 * Keeps the default server, credentials and keys as files under one base folder. Reads parse JSON
 * into plain records first, and loadCredentials then unseals the tokens; writes seal first and
 * replace whole files through files::writeAtomic. A registration is stored by saveDpopPrivateKey
 * and then saveCredentials, since the second makes the new key current and then clears the others.
 * The load and save methods take no lock themselves, so a caller that changes files holds the one
 * from lockServer or lockDefaults around its calls.
 */
#include "lib/AbstractFileDeviceStore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>

#include <nlohmann/json.hpp>

#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/Text.h"

namespace quorlin::lib {
using common::IllegalArgumentException;
using common::IllegalStateException;
using common::JsonException;
namespace files = common::files;

namespace {
constexpr const char* kDefaultsFile = "defaults.json";
constexpr const char* kConfigFile = "config.json";
constexpr const char* kKeyFile = "dpop-key.enc";  // a key that its credentials do not name
constexpr const char* kKeyFilePrefix = "dpop-key-";
constexpr const char* kKeyFileSuffix = ".enc";
// Five characters long: decryptToken cuts off exactly five, so a change here needs a change there.
constexpr const char* kSealedPrefix = "enc::";
constexpr const char* kLockFile = ".lock";  // no server key starts with "."

// The locks this thread holds, by lock file, so that a nested lock of the same file shares the
// held one instead of waiting for itself.
struct HeldLock {
    // Weak, so that this map does not prolong a lock: the file lock ends with the last
    // HeldStoreLock that shares it.
    std::weak_ptr<files::FileLock> lock;
    bool defaults = false;
};
// Kept per thread, so another thread gets no share in a held lock and has to take its own. The key
// is the path text as built, which is what makes a nested lock recognisable.
thread_local std::map<std::string, HeldLock> heldLocks;

// Each nested lock owns a share of the same FileLock, so the locks may be dropped in any order and
// the file stays locked until the last one goes.
class HeldStoreLock : public DeviceStore::Lock {
public:
    explicit HeldStoreLock(std::shared_ptr<files::FileLock> lock) : lock_(std::move(lock)) {}

private:
    std::shared_ptr<files::FileLock> lock_;
};

std::unique_ptr<DeviceStore::Lock> acquireLock(const std::string& path, bool defaults) {
    // Must run before the lookup: an expired entry would yield a lock object holding nothing, and
    // a server lock released earlier would still trip the order check below.
    std::erase_if(heldLocks, [](const auto& entry) { return entry.second.lock.expired(); });
    // A nested lock returns before the order check, so the defaults lock can be taken again under
    // a server lock if this thread already holds it.
    if (auto it = heldLocks.find(path); it != heldLocks.end())
        return std::make_unique<HeldStoreLock>(it->second.lock.lock());
    // A fixed order (the defaults, then a server) keeps two runs from waiting for each other.
    if (defaults)
        for (const auto& [held, entry] : heldLocks)
            if (!entry.defaults) throw IllegalStateException("The defaults lock is taken after the lock of " + held);
    // The entry is recorded only once the FileLock exists, so a failure to lock leaves no trace in
    // the map.
    auto lock = std::make_shared<files::FileLock>(path);
    heldLocks[path] = HeldLock{lock, defaults};
    return std::make_unique<HeldStoreLock>(std::move(lock));
}

// Parse errors become JsonException with the path in the message; errors of reading the file pass
// through unchanged.
nlohmann::json parseFile(const std::string& path) {
    std::string content = files::readText(path);
    try {
        return nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        throw JsonException(std::string("Malformed JSON in ") + path + ": " + e.what());
    }
}

// Returns its own argument, so the parsed value must outlive the result. That is why callers keep
// it in a named variable.
const nlohmann::json& objectOf(const nlohmann::json& j, const std::string& path) {
    if (!j.is_object()) throw JsonException("Expected a JSON object in " + path);
    return j;
}

// A missing member and a JSON null both give no value. Numbers and booleans are accepted as their
// JSON text, so 42 reads as "42" and true as "true"; arrays and objects raise JsonException.
std::optional<std::string> textMember(const nlohmann::json& j, const char* name, const std::string& path) {
    if (!j.contains(name)) return std::nullopt;
    const auto& v = j.at(name);
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number() || v.is_boolean()) return v.dump();
    throw JsonException(std::string("Member \"") + name + "\" of " + path + " is not a text");
}

// A missing member and null read as 0. Besides integers, it accepts fractions, cut toward zero
// (12.9 gives 12), and numbers written as text (" 42 " gives 42).
std::int64_t longMember(const nlohmann::json& j, const char* name, const std::string& path) {
    if (!j.contains(name)) return 0;
    const auto& v = j.at(name);
    if (v.is_null()) return 0;
    // The library counts unsigned values as integers too, and parses non-negative numbers as
    // unsigned. So -5 is taken here and 42 by the next test, which also checks the upper end:
    // 9223372036854775808 matches no case and raises the exception.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bounds lie just inside the 64-bit range (about 9.22e18), because converting a double
        // outside that range is undefined. A value such as 1e19 falls through to the exception.
        if (d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        if (auto n = common::text::tryParseLong(common::text::trim(v.get<std::string>()))) return *n;
    }
    throw JsonException(std::string("Member \"") + name + "\" of " + path + " is not a whole number");
}

// An absent value is written as null, so the member stays in the file; textMember reads it back as
// absent.
nlohmann::ordered_json textOrNull(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// The ordered JSON type keeps members in the order they were assigned, so the order of assignments
// in the callers is the order in the file.
void writeJson(const std::string& path, const nlohmann::ordered_json& j) {
    files::writeAtomic(path, j.dump(2), 0600);
}

// The whole listing is collected before the directory is closed, so callers can remove entries
// while they loop over the result.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) throw common::IOException("Cannot list " + dir);
    while (dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(std::move(name));
    }
    return out;
}

// Uses lstat, which does not follow symbolic links: a link or a folder with a matching name is not
// regular, so the clean-up and the key move leave it alone.
bool isRegularFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The key id of a JWK, when it has one.
std::optional<std::string> keyIdOf(const std::string& jwkJson) {
    // Text that is no JSON, or whose "kid" is missing or not a string, gives no id instead of an
    // error; saveDpopPrivateKey then falls back to the unnamed key file.
    try {
        auto j = nlohmann::json::parse(jwkJson);
        if (j.is_object() && j.contains("kid") && j.at("kid").is_string()) return j.at("kid").get<std::string>();
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}
}  // namespace

// Touches nothing on disk; the base folder is created when something first needs it.
AbstractFileDeviceStore::AbstractFileDeviceStore(std::string baseDir, std::shared_ptr<DeviceStoreEncryption> encryption)
    : baseDir_(std::move(baseDir)), encryption_(std::move(encryption)) {}

// For example, "host:8443/api//" loses its trailing slashes, then ":" and "/" are replaced, giving
// "host_8443_api". Stripping comes first, as otherwise the trailing slashes would end up as
// underscores in the name.
std::string AbstractFileDeviceStore::toServerKey(const std::string& server) {
    if (common::text::isBlank(server)) throw IllegalArgumentException("Server URL cannot be blank");
    std::string s = server;
    if (common::text::startsWith(s, "https://"))
        s = s.substr(8);
    else if (common::text::startsWith(s, "http://"))
        s = s.substr(7);
    while (!s.empty() && s.back() == '/') s.pop_back();
    s = common::text::replaceAll(s, ":", "_");
    // With no "/" left, the key is a single path component directly under the base folder.
    s = common::text::replaceAll(s, "/", "_");
    // Such keys would name the base folder itself or its parent.
    if (s.empty() || s == "." || s == "..") throw IllegalArgumentException("Invalid server URL: " + server);
    return s;
}

// The per-server loads, saves and locks get their folder here, so an override moves them together.
// listServers does not use it: it scans the base folder.
std::string AbstractFileDeviceStore::serverDir(const std::string& server) { return baseDir_ + "/" + toServerKey(server); }

void AbstractFileDeviceStore::ensureBaseDirExists() {
    if (!files::isDirectory(baseDir_)) files::createDirectories(baseDir_, 0700);
}

// Comes first for a new server: until this folder exists, lockServer returns null.
void AbstractFileDeviceStore::initServer(const std::string& server) {
    ensureBaseDirExists();
    std::string dir = serverDir(server);
    if (!files::isDirectory(dir)) files::createDirectories(dir, 0700);
}

AbstractFileDeviceStore::DefaultsRecord AbstractFileDeviceStore::readDefaults(const std::string& path) {
    auto j = parseFile(path);
    DefaultsRecord r;
    r.defaultServer = textMember(objectOf(j, path), "defaultServer", path);
    return r;
}

// The tokens in this record are still in their stored form; loadCredentials unseals them.
AbstractFileDeviceStore::StoredCredentials AbstractFileDeviceStore::readStoredCredentials(const std::string& path) {
    auto j = parseFile(path);
    objectOf(j, path);
    StoredCredentials r;
    r.serverUrl = textMember(j, "serverUrl", path);
    r.accessToken = textMember(j, "accessToken", path);
    r.refreshToken = textMember(j, "refreshToken", path);
    r.accessTokenExpiresAt = longMember(j, "accessTokenExpiresAt", path);
    r.keyId = textMember(j, "keyId", path);
    return r;
}

// A missing file and a blank name both mean that there is no default; a malformed file raises an
// exception.
std::optional<std::string> AbstractFileDeviceStore::getDefaultServer() {
    std::string path = baseDir_ + "/" + kDefaultsFile;
    if (!files::exists(path)) return std::nullopt;
    auto r = readDefaults(path);
    if (!r.defaultServer || common::text::isBlank(*r.defaultServer)) return std::nullopt;
    return r.defaultServer;
}

// Builds the file anew, so other members it held are dropped. A blank server in effect clears the
// default, since getDefaultServer reads blank as none.
void AbstractFileDeviceStore::setDefaultServer(const std::string& server) {
    ensureBaseDirExists();
    removeLeftovers(baseDir_, kDefaultsFile);
    nlohmann::ordered_json j;
    j["defaultServer"] = server;
    writeJson(baseDir_ + "/" + kDefaultsFile, j);
}

// Returns the address stored in each config.json, because a folder name cannot be turned back into
// one. Folders without that file, such as those only prepared by initServer, are skipped. Tokens
// are not decrypted, so listing needs no secret, and the order is whatever the directory gives.
std::vector<std::string> AbstractFileDeviceStore::listServers() {
    std::vector<std::string> out;
    if (!files::isDirectory(baseDir_)) return out;
    for (const std::string& name : entriesOf(baseDir_)) {
        std::string sub = baseDir_ + "/" + name;
        if (!files::isDirectory(sub)) continue;
        std::string config = sub + "/" + kConfigFile;
        if (!files::exists(config)) continue;
        try {
            auto r = readStoredCredentials(config);
            if (r.serverUrl && !common::text::isBlank(*r.serverUrl)) out.push_back(*r.serverUrl);
        } catch (const common::IOException&) {
            // an unreadable server folder is left out of the list
        }
    }
    return out;
}

// No config.json means no credentials, whereas a file that cannot be parsed or a token that cannot
// be opened raises an exception.
std::optional<DeviceCredentials> AbstractFileDeviceStore::loadCredentials(const std::string& server) {
    std::string path = serverDir(server) + "/" + kConfigFile;
    if (!files::exists(path)) return std::nullopt;
    auto r = readStoredCredentials(path);
    return DeviceCredentials(r.serverUrl.value_or(""), decryptToken(server, r.accessToken),
                             decryptToken(server, r.refreshToken), r.accessTokenExpiresAt, r.keyId);
}

void AbstractFileDeviceStore::saveCredentials(const DeviceCredentials& c) {
    const std::string& server = c.serverUrl();
    nlohmann::ordered_json j;
    j["serverUrl"] = server;
    // Both tokens are sealed before the first file step, so a failing encryption leaves the folder
    // as it was.
    j["accessToken"] = textOrNull(encryptToken(server, c.accessToken()));
    j["refreshToken"] = textOrNull(encryptToken(server, c.refreshToken()));
    j["accessTokenExpiresAt"] = c.accessTokenExpiresAt();
    j["keyId"] = textOrNull(c.keyId());
    const std::string dir = serverDir(server);
    removeLeftovers(dir, kConfigFile);
    const auto keyFile = keyFileName(c.keyId());
    // Done before the check at the end, which looks for the key only under its named place.
    if (keyFile) moveUnnamedKey(server, dir, *c.keyId());
    // The switch: from here on the credentials name their key.
    writeJson(dir + "/" + kConfigFile, j);
    saveStepDone(SaveStep::CredentialsWritten);
    // Old keys go last, because until the switch the stored credentials may still name one of
    // them. If the named file is absent, nothing is removed, since the unnamed key may be the one
    // that loads.
    if (keyFile && isRegularFile(dir + "/" + *keyFile)) removeOtherKeys(dir, *keyFile);
}

// Only ASCII letters, digits, "-" and "_" pass, so an id can bring no path separator or dot into
// the name: "abc-1" gives "dpop-key-abc-1.enc", while "a/b" gives nothing. The longest name is 9 +
// 128 + 4 = 141 characters.
std::optional<std::string> AbstractFileDeviceStore::keyFileName(const std::optional<std::string>& keyId) {
    if (!keyId || keyId->empty() || keyId->size() > 128) return std::nullopt;
    for (char ch : *keyId) {
        const bool usable = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                            ch == '-' || ch == '_';
        if (!usable) return std::nullopt;
    }
    return kKeyFilePrefix + *keyId + kKeyFileSuffix;
}

std::string AbstractFileDeviceStore::loadDpopPrivateKey(const std::string& server) {
    const std::string dir = serverDir(server);
    const std::string config = dir + "/" + kConfigFile;
    std::optional<std::string> keyId;
    if (files::exists(config)) keyId = readStoredCredentials(config).keyId;
    std::string path = dir + "/" + kKeyFile;
    // The unnamed file stays the choice when there are no credentials, when their id is unusable
    // as a name, or when the named file is absent.
    if (auto named = keyFileName(keyId); named && files::exists(dir + "/" + *named)) path = dir + "/" + *named;
    if (!files::exists(path))
        throw IllegalStateException("DPoP key not found for " + server +
                                    " \u2014 initialize and authorize this server first");
    // The key's own id lies inside the sealed text, so the comparison can only follow decryption.
    // It needs an id on both sides; if either is absent, the key is returned unchecked.
    std::string jwk = encryption_->decrypt(server, files::readText(path));
    // A key and credentials of different registrations: every proof would be refused.
    if (auto stored = keyIdOf(jwk); keyId && stored && *stored != *keyId)
        throw IllegalStateException("The DPoP key stored for " + server + " (key id " +
                                    common::text::escapeControls(*stored) + ") is not the key its credentials name (" +
                                    common::text::escapeControls(*keyId) + ") \u2014 run 'tarvel init " + server +
                                    "' again");
    return jwk;
}

// Leaves config.json alone, so a key under a new name is not used until saveCredentials names it.
// A key without a usable id replaces dpop-key.enc directly. Sealing comes first, so its failure
// changes no file.
void AbstractFileDeviceStore::saveDpopPrivateKey(const std::string& server, const std::string& jwkJson) {
    std::string sealed = encryption_->encrypt(server, jwkJson);
    const std::string dir = serverDir(server);
    // The bare prefix matches the temporary files of every named key, whatever its id; the unnamed
    // key's do not start with it and need the second call.
    removeLeftovers(dir, kKeyFilePrefix);
    removeLeftovers(dir, kKeyFile);
    // A named key is written beside the key in use, which stays until credentials name the new one.
    files::writeAtomic(dir + "/" + keyFileName(keyIdOf(jwkJson)).value_or(kKeyFile), sealed, 0600);
    saveStepDone(SaveStep::KeyWritten);
}

void AbstractFileDeviceStore::removeLeftovers(const std::string& dir, const std::string& fileName) {
    // files::writeAtomic writes "." + name + "." + random hex + ".tmp" and renames it over the
    // file: a run stopped in between leaves that temporary file behind.
    if (!files::isDirectory(dir)) return;
    const std::string prefix = "." + fileName;
    // The temporary file of a run that is still writing looks just like an abandoned one, so this
    // relies on the caller holding the folder's lock.
    for (const std::string& entry : entriesOf(dir)) {
        if (!common::text::startsWith(entry, prefix) || !common::text::endsWith(entry, ".tmp")) continue;
        if (isRegularFile(dir + "/" + entry) && files::removeFile(dir + "/" + entry))
            saveStepDone(SaveStep::LeftoverRemoved);
    }
}

void AbstractFileDeviceStore::removeOtherKeys(const std::string& dir, const std::string& keptFile) {
    for (const std::string& entry : entriesOf(dir)) {
        // The unnamed file has "." where the prefix has its last "-", so it needs its own test.
        // The configuration, the lock and temporary files match neither form.
        const bool key = entry == kKeyFile || (common::text::startsWith(entry, kKeyFilePrefix) &&
                                               common::text::endsWith(entry, kKeyFileSuffix));
        if (!key || entry == keptFile || !isRegularFile(dir + "/" + entry)) continue;
        if (files::removeFile(dir + "/" + entry)) saveStepDone(SaveStep::OldKeyRemoved);
    }
}

// Needs an id that keyFileName accepts, as its result is dereferenced unchecked; saveCredentials
// tests this before calling.
void AbstractFileDeviceStore::moveUnnamedKey(const std::string& server, const std::string& dir, const std::string& keyId) {
    // An unnamed key that is the key of these credentials moves to its named place. Renaming it
    // leaves the key readable at each point: the credentials' key id finds it under either name.
    const std::string named = dir + "/" + *keyFileName(keyId);
    const std::string unnamed = dir + "/" + kKeyFile;
    // rename would silently replace an existing named key, so the move is skipped when there is
    // one.
    if (files::exists(named) || !isRegularFile(unnamed)) return;
    try {
        // A key without an id compares as different and also stays where it is.
        if (keyIdOf(encryption_->decrypt(server, files::readText(unnamed))) != keyId) return;
    } catch (const std::exception&) {
        return;  // a key this store cannot open stays where it is, and its load says why
    }
    // A failed rename is no error: the key keeps its old name, where loadDpopPrivateKey still
    // finds it.
    if (::rename(unnamed.c_str(), named.c_str()) == 0) saveStepDone(SaveStep::KeyMoved);
}

// Does not create the folder, so asking about an unknown server leaves nothing behind.
std::unique_ptr<DeviceStore::Lock> AbstractFileDeviceStore::lockServer(const std::string& server) {
    std::string dir = serverDir(server);
    if (!files::isDirectory(dir)) return nullptr;
    return acquireLock(dir + "/" + kLockFile, false);
}

// Take this before any server lock; acquireLock throws if the thread already holds one and not
// this.
std::unique_ptr<DeviceStore::Lock> AbstractFileDeviceStore::lockDefaults() {
    ensureBaseDirExists();
    return acquireLock(baseDir_ + "/" + kLockFile, true);
}

// Blank and absent tokens are stored as they are. Others get the prefix before the sealed payload,
// which lets decryptToken tell the two forms apart.
std::optional<std::string> AbstractFileDeviceStore::encryptToken(const std::string& server,
                                                                 const std::optional<std::string>& value) {
    if (!value || common::text::isBlank(*value)) return value;
    return kSealedPrefix + encryption_->encrypt(server, *value);
}

// A token without the prefix is returned unchanged, so one stored in plain text still loads. From
// "enc::v1:a:b" the cipher receives "v1:a:b".
std::optional<std::string> AbstractFileDeviceStore::decryptToken(const std::string& server,
                                                                 const std::optional<std::string>& value) {
    if (!value || common::text::isBlank(*value) || !common::text::startsWith(*value, kSealedPrefix)) return value;
    return encryption_->decrypt(server, value->substr(5));
}

}  // namespace quorlin::lib
