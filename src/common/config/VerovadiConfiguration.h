// The library's settings file ("ssh.cfg" unless "mirvane.configName" names another): key and value
// lines, then "match <regular expression>" sections whose settings apply to the subjects (host
// names, ...) the expression matches. A lookup tries the sections for each match value, then the
// system property "<match value>.<key>", then the global part, then the system property
// "mirvane.<key>", then the caller's default. Keys ignore case. One instance per file name; a
// relative name is taken in the settings folder (common/config/SettingsFolder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/config/SectionExpression.h"

namespace quorlin::common {

class VerovadiConfiguration {
public:
    // A settings file is a few lines; a larger one is refused as unreadable.
    static constexpr std::size_t MAX_FILE_BYTES = 1 << 20;

    // The process-wide instance for the name, read once on the first request. A file that cannot
    // be read gives a RuntimeException (logged) and a malformed line an IllegalArgumentException;
    // in both cases the next request tries again. Only a regular file of at most MAX_FILE_BYTES
    // bytes is read.
    static std::shared_ptr<VerovadiConfiguration> getConfiguration(const std::string& name);
    // getConfiguration of the name in "mirvane.configName" (default "ssh.cfg").
    static std::shared_ptr<VerovadiConfiguration> getDefault();

    explicit VerovadiConfiguration(std::string file);

    std::string getProperty(const std::string& key, const std::string& defaultValue,
                            const std::vector<std::string>& matchValues = {});
    // "YES", "Y", "TRUE" and "ON" in any case are true; any other value is false.
    bool getBoolean(const std::string& key, bool defaultValue, const std::vector<std::string>& matchValues = {});
    // NumberFormatException for a value that is not a decimal number.
    std::int32_t getInt(const std::string& key, std::int32_t defaultValue,
                        const std::vector<std::string>& matchValues = {});
    std::int64_t getLong(const std::string& key, std::int64_t defaultValue,
                         const std::vector<std::string>& matchValues = {});
    // getLong for a setting read where no caller could be told of a bad value (a connection's
    // task): a value that is not a number or lies outside [min, max] is logged at WARN and the
    // default applies.
    std::int64_t getLongWithin(const std::string& key, std::int64_t defaultValue, std::int64_t min, std::int64_t max,
                               const std::vector<std::string>& matchValues = {});

    // Reads the settings format from the stream (only the constructor calls these). A stream
    // that fails while it is read gives an IOException with the stream's error as cause.
    void loadConfiguration(std::istream& in);
    void resetConfiguration();

    const std::string& getFile() const { return file_; }

private:
    struct CaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Table = std::map<std::string, std::string, CaseLess>;
    struct Section {
        std::optional<SectionExpression> pattern;  // absent when the expression cannot be used
        std::string patternError;                  // then: file, line and reason
        Table values;
        // IllegalArgumentException with the compiler's error when the expression did not compile.
        bool matches(const std::string& text) const;
    };
    // The setting's key (ignoring case, as keys do) and the match values exactly as given: the
    // sections tell "hostA" from "HostA", and ("a,b") from ("a", "b").
    struct CacheKey {
        std::string key;
        std::vector<std::string> matchValues;
    };
    struct CacheKeyLess {
        bool operator()(const CacheKey& a, const CacheKey& b) const;
    };

    std::optional<std::string> lookup(const std::string& key, const std::vector<std::string>& matchValues);
    std::optional<std::string> getPatternConfig(const std::string& key, const std::vector<std::string>& matchValues,
                                                const CacheKey& cacheKey);
    std::optional<std::string> getGlobalConfig(const std::string& key);
    static std::optional<std::string> getSystemProperty(const std::string& name);
    void loadText(const std::string& content);
    void setGlobalConfig(const std::string& key, const std::string& value);
    void setPatternConfig(const std::string& expression, const std::string& key, const std::string& value);
    // A section whose header is the given line of the file.
    void addSection(const std::string& expression, std::size_t line);
    void addMultipleConfig(const std::string& key, const std::string& value);

    const std::string file_;
    Table global_;
    std::map<std::string, std::vector<std::string>, CaseLess> multiple_;
    std::map<std::string, Section, CaseLess> sections_;
    std::mutex cacheLock_;
    std::map<CacheKey, std::string, CacheKeyLess> cache_;
};

}  // namespace quorlin::common
