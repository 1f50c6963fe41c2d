/*
 * Parses a settings file into a global table and per-expression sections, then answers typed
 * lookups from them. getConfiguration() keeps one loaded instance per resolved path. The
 * constructor loads through resetConfiguration() and loadText(); the typed getters all go through
 * lookup(), which tries the cache, then getPatternConfig(), then getGlobalConfig(). cacheLock_
 * guards only cache_: the tables are read without a lock, so loading must not run while another
 * thread looks settings up.
 */
#include "common/config/VerovadiConfiguration.h"

#include <ios>
#include <iterator>

#include "common/config/SettingsFolder.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"

namespace quorlin::common {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\x0B' || c == '\f' || c == '\r'; }

// The key and the value of a line: the text before its first run of white space and the rest.
std::pair<std::string, std::string> splitLine(const std::string& line) {
    std::size_t end = 0;
    while (end < line.size() && !isSpace(line[end])) ++end;
    std::size_t value = end;
    while (value < line.size() && isSpace(line[value])) ++value;
    // For "Port 22", end is 4 and value is 5. A lone "Port" stops at end == size, and an untrimmed
    // "match " with nothing after it at value == size; both throw, so a returned key and value are
    // never empty.
    if (end == 0 || end == line.size() || value == line.size())
        throw IllegalArgumentException(line + " does not contain elements separated by whitespace");
    return {line.substr(0, end), line.substr(value)};
}

// The prefix includes a plain space, so "match" followed by a tab is not a header and is read as
// an ordinary setting.
bool isHeader(const std::string& line) { return text::startsWith(text::toLowerAscii(line), "match "); }

bool isMultiValued(const std::string& key) {
    return key == "HostKey" || key == "User" || key == "Port" || key == "ListenAddress" || key == "VirtualMount";
}

// Splits at \n, \r or \r\n and keeps empty lines, because loadText() counts entries to report line
// numbers. "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            out.push_back(s.substr(start, i - start));
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    // Takes a last line that has no terminator; a file ending in a line break gets no extra empty
    // entry.
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

void debugMatch(const std::string& text) {
    if (Log::isDebugEnabled()) Log::debug(text);
}

}  // namespace

// Folds only the ASCII letters, so the order does not depend on the locale. When one string is a
// prefix of the other the shorter sorts first: "host" comes before "HostKey", while "Port" and
// "PORT" are the same key.
bool VerovadiConfiguration::CaseLess::operator()(const std::string& a, const std::string& b) const {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

std::shared_ptr<VerovadiConfiguration> VerovadiConfiguration::getConfiguration(const std::string& name) {
    // The mutex and the map are allocated once and not destroyed, so code that still runs during
    // static destruction can use them.
    static std::mutex* lock = new std::mutex();
    static auto* instances = new std::map<std::string, std::shared_ptr<VerovadiConfiguration>>();
    // Instances are keyed by the resolved path: after a change of the folder property, the same
    // relative name can lead to a different instance.
    const std::string fileName = settings::resolve(name);
    // Held through the load as well, so two threads asking for the same file cannot both read it.
    std::lock_guard<std::mutex> g(*lock);
    auto it = instances->find(fileName);
    if (it != instances->end()) return it->second;
    std::shared_ptr<VerovadiConfiguration> created;
    try {
        created = std::make_shared<VerovadiConfiguration>(fileName);
    } catch (const IOException&) {
        Log::error("Failed to initialize VerovadiConfiguration for " + fileName, std::current_exception());
        throw RuntimeException(std::current_exception());
    } catch (const SshException&) {
        Log::error("Failed to initialize VerovadiConfiguration for " + fileName, std::current_exception());
        throw RuntimeException(std::current_exception());
    }
    (*instances)[fileName] = created;
    return created;
}

std::shared_ptr<VerovadiConfiguration> VerovadiConfiguration::getDefault() {
    return getConfiguration(SystemProperties::get("mirvane.configName", "ssh.cfg"));
}

VerovadiConfiguration::VerovadiConfiguration(std::string file) : file_(std::move(file)) { resetConfiguration(); }

void VerovadiConfiguration::resetConfiguration() {
    global_.clear();
    sections_.clear();
    {
        std::lock_guard<std::mutex> g(cacheLock_);
        cache_.clear();
    }
    // A missing file is no error: the tables stay empty and lookups fall back to system properties
    // and defaults. getConfiguration() keeps such an instance too, so a file created later is not
    // noticed by asking for it again.
    if (!files::exists(file_)) return;
    // IOException for a folder, a FIFO, an unreadable or an oversized file
    const auto bytes = files::readRegularFile(file_, MAX_FILE_BYTES);
    loadText(std::string(bytes.begin(), bytes.end()));
}

void VerovadiConfiguration::loadConfiguration(std::istream& in) {
    std::string content;
    try {
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        throw IOException("Cannot read " + file_, std::current_exception());
    }
    if (in.bad()) throw IOException("Cannot read " + file_);
    loadText(content);
}

void VerovadiConfiguration::loadText(const std::string& content) {
    // Once set, this is only ever replaced by the next header, so global settings have to stand
    // before the first "match" line.
    std::optional<std::string> section;
    std::size_t number = 0;
    for (const std::string& raw : lines(content)) {
        // Counted before blank and comment lines are skipped, so the number is the line's place in
        // the file, starting at 1.
        ++number;
        if (!section) {
            std::string line = text::trim(raw);
            // "#" starts a comment only at the beginning of a line; in "Port 22 # main" the value
            // is "22 # main".
            if (line.empty() || line[0] == '#') continue;
            // In the global part the line is already trimmed, so an indented header still opens
            // the first section.
            if (isHeader(line)) {
                section = text::trim(splitLine(line).second);
                addSection(*section, number);
                continue;
            }
            auto [key, value] = splitLine(line);
            if (isMultiValued(key))
                addMultipleConfig(key, value);
            else
                setGlobalConfig(key, value);
            continue;
        }
        if (isHeader(raw)) {  // tested before trimming: an indented "match" line is a setting
            // raw still has its trailing white space, which splitLine() leaves in the value;
            // without this trim it would become part of the expression.
            section = text::trim(splitLine(raw).second);
            addSection(*section, number);
            continue;
        }
        std::string line = text::trim(raw);
        if (line.empty() || line[0] == '#') continue;
        auto [key, value] = splitLine(line);
        setPatternConfig(*section, key, value);
    }
}

void VerovadiConfiguration::setGlobalConfig(const std::string& key, const std::string& value) { global_[key] = value; }

void VerovadiConfiguration::addMultipleConfig(const std::string& key, const std::string& value) {
    multiple_[key].push_back(value);
}

void VerovadiConfiguration::addSection(const std::string& expression, std::size_t line) {
    auto [it, created] = sections_.try_emplace(expression);
    if (!created) return;  // the same expression again (ignoring case): one section
    Section& s = it->second;
    // The limits are checked before anything is compiled. A bad expression fails the lookups
    // that reach its section, with the place to mend it.
    std::string why;
    try {
        // If the constructor throws, pattern stays empty, which is what Section::matches() tests.
        // Loading carries on, so lookups without match values still work in a file with a bad
        // expression.
        s.pattern.emplace(expression);
    } catch (const std::regex_error& e) {
        why = e.what();
    } catch (const IllegalArgumentException& e) {
        why = e.getMessage().value_or("");
    }
    if (!why.empty()) {
        const std::string shown = expression.size() > 64 ? expression.substr(0, 64) + "..." : expression;
        s.patternError = file_ + " line " + std::to_string(line) + ": the match expression \"" + shown +
                         "\" cannot be used: " + why;
    }
}

void VerovadiConfiguration::setPatternConfig(const std::string& expression, const std::string& key,
                                             const std::string& value) {
    auto it = sections_.find(expression);
    if (it == sections_.end()) {
        addSection(expression, 0);
        it = sections_.find(expression);
    }
    // Headers with the same expression share this table, so for a repeated key the last line in
    // the file wins.
    if (!key.empty()) it->second.values[key] = value;
}

bool VerovadiConfiguration::Section::matches(const std::string& text) const {
    if (!pattern) throw IllegalArgumentException(patternError);
    return pattern->matches(text);
}

// Testing keyLess in both directions finds keys that are equal apart from case; only then do the
// match values decide, compared exactly and in order.
bool VerovadiConfiguration::CacheKeyLess::operator()(const CacheKey& a, const CacheKey& b) const {
    CaseLess keyLess;
    if (keyLess(a.key, b.key)) return true;
    if (keyLess(b.key, a.key)) return false;
    return a.matchValues < b.matchValues;
}

std::optional<std::string> VerovadiConfiguration::getSystemProperty(const std::string& name) {
    return SystemProperties::get(name);
}

// The match values are the outer loop: the first one is tried against all sections and its own
// system property before the second is looked at, so callers should pass the most important one
// first.
std::optional<std::string> VerovadiConfiguration::getPatternConfig(const std::string& key,
                                                                   const std::vector<std::string>& matchValues,
                                                                   const CacheKey& cacheKey) {
    for (const std::string& match : matchValues) {
        // Sections come in the map's order, which is that of the expression text and not of the
        // file. With "match host1" written above "match .*", the ".*" section is tried first,
        // since "." sorts before "h", and its value wins if both have the key.
        for (const auto& [expression, section] : sections_) {
            if (!section.matches(match)) continue;
            auto v = section.values.find(key);
            // A matching section without the key does not end the search; a later section may
            // still supply it.
            if (v == section.values.end()) continue;
            debugMatch(text::format("Matched %s from pattern configuration %s [%s] with value %s", key.c_str(),
                                    match.c_str(), expression.c_str(), v->second.c_str()));
            // Locked only for the store, not while expressions are matched. Two threads may both
            // work out the same entry, and then they store the same value.
            std::lock_guard<std::mutex> g(cacheLock_);
            cache_[cacheKey] = v->second;
            return v->second;
        }
        std::string name = match + "." + key;
        // A value found here is not cached, so the next lookup reads the property again.
        if (auto p = getSystemProperty(name)) {
            debugMatch(text::format("Matched %s from system property with value %s", name.c_str(), p->c_str()));
            return p;
        }
    }
    return std::nullopt;
}

std::optional<std::string> VerovadiConfiguration::getGlobalConfig(const std::string& key) {
    auto it = global_.find(key);
    if (it != global_.end()) {
        debugMatch(text::format("Matched %s from global configuration with value %s", key.c_str(), it->second.c_str()));
        return it->second;
    }
    // global_ ignores the case of key, but the property name is built from the caller's spelling.
    std::string name = "mirvane." + key;
    if (auto p = getSystemProperty(name)) {
        debugMatch(text::format("Matched %s from system property with value %s", name.c_str(), p->c_str()));
        return p;
    }
    return std::nullopt;
}

std::optional<std::string> VerovadiConfiguration::lookup(const std::string& key,
                                                         const std::vector<std::string>& matchValues) {
    const CacheKey cacheKey{key, matchValues};
    {
        // The lock must be released before getPatternConfig() is called: that method takes
        // cacheLock_ itself, and a std::mutex locked twice by one thread can deadlock.
        std::lock_guard<std::mutex> g(cacheLock_);
        auto it = cache_.find(cacheKey);
        if (it != cache_.end()) return it->second;
    }
    if (!matchValues.empty())
        if (auto v = getPatternConfig(key, matchValues, cacheKey)) return v;
    return getGlobalConfig(key);
}

std::string VerovadiConfiguration::getProperty(const std::string& key, const std::string& defaultValue,
                                               const std::vector<std::string>& matchValues) {
    return lookup(key, matchValues).value_or(defaultValue);
}

bool VerovadiConfiguration::getBoolean(const std::string& key, bool defaultValue,
                                       const std::vector<std::string>& matchValues) {
    auto v = lookup(key, matchValues);
    // The default covers only an absent setting. A present value such as "1" gives false even when
    // the default is true.
    if (!v) return defaultValue;
    std::string u = text::toUpperAscii(*v);
    return u == "YES" || u == "Y" || u == "TRUE" || u == "ON";
}

std::int32_t VerovadiConfiguration::getInt(const std::string& key, std::int32_t defaultValue,
                                           const std::vector<std::string>& matchValues) {
    auto v = lookup(key, matchValues);
    // A malformed value throws instead of falling back to the default, unlike in getLongWithin().
    return v ? text::parseInt(*v) : defaultValue;
}

std::int64_t VerovadiConfiguration::getLong(const std::string& key, std::int64_t defaultValue,
                                            const std::vector<std::string>& matchValues) {
    auto v = lookup(key, matchValues);
    return v ? text::parseLong(*v) : defaultValue;
}

std::int64_t VerovadiConfiguration::getLongWithin(const std::string& key, std::int64_t defaultValue, std::int64_t min,
                                                  std::int64_t max, const std::vector<std::string>& matchValues) {
    auto v = lookup(key, matchValues);
    if (!v) return defaultValue;
    try {
        const std::int64_t n = text::parseLong(*v);
        // Both ends are allowed: with min 1 and max 10, "10" is returned, while "11" falls through
        // to the warning, as "x" does through the empty handler below.
        if (n >= min && n <= max) return n;
    } catch (const NumberFormatException&) {
    }
    // Control characters in the value are escaped so that a setting cannot break up the log line.
    // The default is returned without a range check, so callers must pass a usable one.
    Log::warn("Setting {} of {} is not a number from {} to {}; using {}", key, text::escapeControls(*v), min, max,
              defaultValue);
    return defaultValue;
}

}  // namespace quorlin::common
