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
constexpr const char* kKeyFile = "dpop-key.enc";
constexpr const char* kSealedPrefix = "enc::";
constexpr const char* kLockFile = ".lock";  // no server key starts with "."

// The locks this thread holds, by lock file, so that a nested lock of the same file shares the
// held one instead of waiting for itself.
struct HeldLock {
    std::weak_ptr<files::FileLock> lock;
    bool defaults = false;
};
thread_local std::map<std::string, HeldLock> heldLocks;

class HeldStoreLock : public DeviceStore::Lock {
public:
    explicit HeldStoreLock(std::shared_ptr<files::FileLock> lock) : lock_(std::move(lock)) {}

private:
    std::shared_ptr<files::FileLock> lock_;
};

std::unique_ptr<DeviceStore::Lock> acquireLock(const std::string& path, bool defaults) {
    std::erase_if(heldLocks, [](const auto& entry) { return entry.second.lock.expired(); });
    if (auto it = heldLocks.find(path); it != heldLocks.end())
        return std::make_unique<HeldStoreLock>(it->second.lock.lock());
    // A fixed order (the defaults, then a server) keeps two runs from waiting for each other.
    if (defaults)
        for (const auto& [held, entry] : heldLocks)
            if (!entry.defaults) throw IllegalStateException("The defaults lock is taken after the lock of " + held);
    auto lock = std::make_shared<files::FileLock>(path);
    heldLocks[path] = HeldLock{lock, defaults};
    return std::make_unique<HeldStoreLock>(std::move(lock));
}

nlohmann::json parseFile(const std::string& path) {
    std::string content = files::readText(path);
    try {
        return nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        throw JsonException(std::string("Malformed JSON in ") + path + ": " + e.what());
    }
}

const nlohmann::json& objectOf(const nlohmann::json& j, const std::string& path) {
    if (!j.is_object()) throw JsonException("Expected a JSON object in " + path);
    return j;
}

std::optional<std::string> textMember(const nlohmann::json& j, const char* name, const std::string& path) {
    if (!j.contains(name)) return std::nullopt;
    const auto& v = j.at(name);
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number() || v.is_boolean()) return v.dump();
    throw JsonException(std::string("Member \"") + name + "\" of " + path + " is not a text");
}

std::int64_t longMember(const nlohmann::json& j, const char* name, const std::string& path) {
    if (!j.contains(name)) return 0;
    const auto& v = j.at(name);
    if (v.is_null()) return 0;
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        if (auto n = common::text::tryParseLong(common::text::trim(v.get<std::string>()))) return *n;
    }
    throw JsonException(std::string("Member \"") + name + "\" of " + path + " is not a whole number");
}

nlohmann::ordered_json textOrNull(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

void writeJson(const std::string& path, const nlohmann::ordered_json& j) {
    files::writeAtomic(path, j.dump(2), 0600);
}
}  // namespace

AbstractFileDeviceStore::AbstractFileDeviceStore(std::string baseDir, std::shared_ptr<DeviceStoreEncryption> encryption)
    : baseDir_(std::move(baseDir)), encryption_(std::move(encryption)) {}

std::string AbstractFileDeviceStore::toServerKey(const std::string& server) {
    if (common::text::isBlank(server)) throw IllegalArgumentException("Server URL cannot be blank");
    std::string s = server;
    if (common::text::startsWith(s, "https://"))
        s = s.substr(8);
    else if (common::text::startsWith(s, "http://"))
        s = s.substr(7);
    while (!s.empty() && s.back() == '/') s.pop_back();
    s = common::text::replaceAll(s, ":", "_");
    s = common::text::replaceAll(s, "/", "_");
    // Such keys would name the base folder itself or its parent.
    if (s.empty() || s == "." || s == "..") throw IllegalArgumentException("Invalid server URL: " + server);
    return s;
}

std::string AbstractFileDeviceStore::serverDir(const std::string& server) { return baseDir_ + "/" + toServerKey(server); }

void AbstractFileDeviceStore::ensureBaseDirExists() {
    if (!files::isDirectory(baseDir_)) files::createDirectories(baseDir_, 0700);
}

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

std::optional<std::string> AbstractFileDeviceStore::getDefaultServer() {
    std::string path = baseDir_ + "/" + kDefaultsFile;
    if (!files::exists(path)) return std::nullopt;
    auto r = readDefaults(path);
    if (!r.defaultServer || common::text::isBlank(*r.defaultServer)) return std::nullopt;
    return r.defaultServer;
}

void AbstractFileDeviceStore::setDefaultServer(const std::string& server) {
    ensureBaseDirExists();
    nlohmann::ordered_json j;
    j["defaultServer"] = server;
    writeJson(baseDir_ + "/" + kDefaultsFile, j);
}

std::vector<std::string> AbstractFileDeviceStore::listServers() {
    std::vector<std::string> out;
    if (!files::isDirectory(baseDir_)) return out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(baseDir_.c_str()), ::closedir);
    if (!dir) throw common::IOException("Cannot list " + baseDir_);
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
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
    j["accessToken"] = textOrNull(encryptToken(server, c.accessToken()));
    j["refreshToken"] = textOrNull(encryptToken(server, c.refreshToken()));
    j["accessTokenExpiresAt"] = c.accessTokenExpiresAt();
    j["keyId"] = textOrNull(c.keyId());
    writeJson(serverDir(server) + "/" + kConfigFile, j);
}

std::string AbstractFileDeviceStore::loadDpopPrivateKey(const std::string& server) {
    std::string path = serverDir(server) + "/" + kKeyFile;
    if (!files::exists(path))
        throw IllegalStateException("DPoP key not found for " + server +
                                    " \u2014 initialize and authorize this server first");
    return encryption_->decrypt(server, files::readText(path));
}

void AbstractFileDeviceStore::saveDpopPrivateKey(const std::string& server, const std::string& jwkJson) {
    std::string sealed = encryption_->encrypt(server, jwkJson);
    files::writeAtomic(serverDir(server) + "/" + kKeyFile, sealed, 0600);
}

std::unique_ptr<DeviceStore::Lock> AbstractFileDeviceStore::lockServer(const std::string& server) {
    std::string dir = serverDir(server);
    if (!files::isDirectory(dir)) return nullptr;
    return acquireLock(dir + "/" + kLockFile, false);
}

std::unique_ptr<DeviceStore::Lock> AbstractFileDeviceStore::lockDefaults() {
    ensureBaseDirExists();
    return acquireLock(baseDir_ + "/" + kLockFile, true);
}

std::optional<std::string> AbstractFileDeviceStore::encryptToken(const std::string& server,
                                                                 const std::optional<std::string>& value) {
    if (!value || common::text::isBlank(*value)) return value;
    return kSealedPrefix + encryption_->encrypt(server, *value);
}

std::optional<std::string> AbstractFileDeviceStore::decryptToken(const std::string& server,
                                                                 const std::optional<std::string>& value) {
    if (!value || common::text::isBlank(*value) || !common::text::startsWith(*value, kSealedPrefix)) return value;
    return encryption_->decrypt(server, value->substr(5));
}

}  // namespace quorlin::lib
