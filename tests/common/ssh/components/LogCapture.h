// Collects the log entries of the calling thread.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/logger/Log.h"

namespace quorlin::common::test {

// Installs itself as the current log context when built and clears that context when destroyed, so
// entries are collected only during its lifetime. The level limits what isLogging reports; log
// itself stores whatever it is handed.
class LogCapture : public LoggerContext {
public:
    explicit LogCapture(Log::Level level = Log::Level::DEBUG) : level_(level) { Log::setupCurrentContext(this); }
    ~LogCapture() override { Log::clearCurrentContext(); }
    void close() override {}
    bool isLogging(Log::Level level) override { return static_cast<int>(level) <= static_cast<int>(level_); }
    void log(Log::Level level, std::string_view message, std::exception_ptr, const std::vector<std::string>& args) override {
        std::string out;
        std::size_t a = 0;
        for (std::size_t i = 0; i < message.size(); ++i) {
            // Each {} takes the next argument. Once the arguments run out, further {} stay in the
            // text, and surplus arguments are dropped.
            if (message[i] == '{' && i + 1 < message.size() && message[i + 1] == '}' && a < args.size()) {
                out += args[a++];
                ++i;
            } else {
                out += message[i];
            }
        }
        // Stored as level name, space, message, the form that count and countPrefix match against.
        lines.push_back(std::string(Log::name(level)) + " " + out);
    }
    void newline() override {}
    void raw(Log::Level, std::string_view) override {}
    long count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    long countPrefix(const std::string& prefix) const {
        // rfind from position 0 can match only at the start of the line.
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::vector<std::string> lines;

private:
    Log::Level level_;
};

}  // namespace quorlin::common::test
