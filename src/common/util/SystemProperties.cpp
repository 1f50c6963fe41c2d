/*
 * Keeps the settings in one map that is seeded on first use and guarded by one mutex. Lookups
 * return copies, so no caller holds a reference into the map after the lock is released.
 */
#include "common/util/SystemProperties.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "common/util/Files.h"

extern char** environ;

namespace quorlin::common {
namespace {
struct Store {
    std::mutex lock;
    std::map<std::string, std::string> values;
    // Runs without the lock, since the static in store() is initialised by one thread while others
    // wait.
    Store() {
        // The runtime's standard entries; environment entries of the same name override them.
        if (struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) values["user.name"] = pw->pw_name;
        values["user.home"] = files::homeDirectory();
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) values["user.dir"] = cwd;
        // Comes after the standard entries so that an environment entry such as user.dir replaces
        // the value set above.
        for (char** e = environ; e && *e; ++e) {
            std::string entry(*e);
            // Splits at the first "=", so a.b=c=d gives the name a.b and the value c=d.
            auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            std::string name = entry.substr(0, eq);
            if (name.find('.') != std::string::npos) values[name] = entry.substr(eq + 1);
        }
    }
};
Store& store() {
    static Store s;
    return s;
}
}  // namespace

std::optional<std::string> SystemProperties::get(const std::string& name) {
    auto& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.values.find(name);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
}

std::string SystemProperties::get(const std::string& name, const std::string& fallback) {
    // Takes no lock here: the other get() locks the mutex, which is not recursive.
    auto v = get(name);
    return v ? *v : fallback;
}

void SystemProperties::set(const std::string& name, const std::string& value) {
    auto& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.values[name] = value;
}

void SystemProperties::clear(const std::string& name) {
    auto& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.values.erase(name);
}

bool SystemProperties::contains(const std::string& name) { return get(name).has_value(); }

std::map<std::string, std::string> SystemProperties::snapshot() {
    auto& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    return s.values;
}

}  // namespace quorlin::common
