// Shared set-up for the logging tests: the process-wide default context of this test program reads
// no settings file and watches nothing, so tests can switch its sinks on and off themselves.
#pragma once

#include <fstream>
#include <string>

#include "common/logger/DefaultLoggerContext.h"
#include "common/util/SystemProperties.h"

namespace quorlin::test {

inline common::DefaultLoggerContext& defaultContext() {
    static common::DefaultLoggerContext* ctx = [] {
        common::SystemProperties::set("mirvane.log.config", "/nonexistent-quorlin-test/logging.properties");
        common::SystemProperties::set("mirvane.log.nothread", "true");
        auto* c = &dynamic_cast<common::DefaultLoggerContext&>(common::Log::getDefaultContext());
        common::SystemProperties::clear("mirvane.log.config");
        return c;
    }();
    return *ctx;
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::size_t countOf(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace quorlin::test
