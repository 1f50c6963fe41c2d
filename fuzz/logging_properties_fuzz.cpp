// The logging settings from the fuzzer. The first byte picks the part:
//   0  a logging.properties text: read as the properties format, its "${...}" references expanded
//      against the file's own entries, and the settings the default context would build sinks
//      from worked out (levels, file limits); the limits must lie in their ranges;
//   1  what a log file already holds (a frame), then the sink's limits (a byte of maxFiles, two of
//      maxSize) and entries (frames): a file sink is made over it in a folder of its own and the
//      entries are written, rolling the file over; a file that is not a log must be refused
//      unchanged.
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "FuzzSupport.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/FileLoggingContext.h"
#include "common/logger/PropertiesFormat.h"
#include "common/util/Files.h"

namespace {

using namespace quorlin;
using common::DefaultLoggerContext;
using common::FileLoggingContext;

std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

void properties(std::span<const std::uint8_t> bytes) {
    std::map<std::string, std::string> table;
    common::properties::load(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), table);
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
        auto it = table.find(name);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
    auto setting = [&](const std::string& key, const std::string& fallback) {
        return DefaultLoggerContext::processTokenReplacements(lookup(key).value_or(fallback), lookup);
    };
    for (const auto& [key, value] : table) DefaultLoggerContext::processTokenReplacements(value, lookup);
    const auto s = DefaultLoggerContext::readSettings(setting);
    if (s.file) {
        fuzz::require(s.maxFiles >= 1 && s.maxFiles <= FileLoggingContext::MAX_FILES_LIMIT, "maxFiles in range");
        fuzz::require(s.maxSize >= FileLoggingContext::MIN_SIZE_LIMIT && s.maxSize <= FileLoggingContext::MAX_SIZE_LIMIT,
                      "maxSize in range");
    }
}

void clear();

// One folder for the run, removed at its end; each input starts from an empty one.
const std::string& folder() {
    static const std::string* made = [] {
        char name[] = "/tmp/logging-properties-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        return new std::string(name);  // never destroyed: the exit handler below still reads it
    }();
    static const bool removedAtExit = std::atexit([] {
        clear();
        ::rmdir(made->c_str());
    }) == 0;
    (void)removedAtExit;
    return *made;
}

void clear() {
    for (int i = 0; i <= 4; ++i) common::files::removeFile(folder() + "/fuzz." + std::to_string(i) + ".log");
    common::files::removeFile(folder() + "/fuzz.log");
}

void sink(fuzz::Input& input) {
    clear();
    const std::string path = folder() + "/fuzz.log";
    const std::string before = text(input.frame());
    if (!before.empty()) common::files::writeAtomic(path, before);
    const int maxFiles = input.byte() % 4;  // below 1 counts as 1
    const std::int64_t maxSize = (std::int64_t{input.byte()} << 8 | input.byte());
    bool made = false;
    fuzz::refusesCleanly([&] {
        FileLoggingContext file(common::Log::Level::INFO, path, maxFiles, maxSize, 30000);
        made = true;
        for (int n = 0; n < 8 && !input.empty(); ++n) {
            const std::string entry = text(input.frame());
            if (n % 2) file.log(common::Log::Level::INFO, entry, nullptr, {"argument"});
            else file.raw(common::Log::Level::INFO, entry);
        }
    });
    if (!made && !before.empty()) fuzz::require(common::files::readText(path) == before, "a refused file is left as it was");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const int part = input.byte() % 2;
    fuzz::refusesCleanly([&] {
        if (part == 0)
            properties(input.rest());
        else
            sink(input);
    });
    return 0;
}
