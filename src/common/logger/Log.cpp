#include "common/logger/Log.h"

namespace quorlin::common {
namespace {
thread_local LoggerContext* currentContext = nullptr;
}

const char* Log::name(Level level) {
    switch (level) {
        case Level::NONE: return "NONE";
        case Level::ERROR: return "ERROR";
        case Level::WARN: return "WARN";
        case Level::INFO: return "INFO";
        case Level::DEBUG: return "DEBUG";
        case Level::TRACE: return "TRACE";
    }
    return "NONE";
}

// Until the default context exists, only a bound context can admit anything.
bool Log::isLevelEnabled(Level level) { return currentContext && currentContext->isLogging(level); }

void Log::log(Level level, std::string_view message, std::exception_ptr error, const std::vector<std::string>& args) {
    if (currentContext && currentContext->isLogging(level)) currentContext->log(level, message, error, args);
}

void Log::raw(Level level, std::string_view text, bool newline) {
    if (currentContext && currentContext->isLogging(level)) {
        currentContext->raw(level, text);
        if (newline) currentContext->newline();
    }
}

void Log::setupCurrentContext(LoggerContext* context) { currentContext = context; }
void Log::clearCurrentContext() { currentContext = nullptr; }

}  // namespace quorlin::common
