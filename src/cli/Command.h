// Base of the command classes that the command line runs, and the option group shared by the
// commands that talk to a registered server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvel {

class Command {
public:
    virtual ~Command() = default;
    // Runs the command; returns the exit code or raises an error.
    virtual int call() = 0;
};

struct ServerMixin {
    std::optional<std::string> server;
    bool ignoreSslTrust = false;
};

// The options of the commands that make their own key pair (issue, agent).
struct EphemeralKeyMixin {
    std::optional<std::string> keyType;
    std::optional<std::int32_t> bitCount;
    std::optional<std::string> timezone;
};

// The tool's diagnostic logger. Its built-in configuration turns every level off, so the
// ENTER/Step/EXIT lines and the warnings of the commands are never emitted.
class DiagnosticLogger {
public:
    explicit DiagnosticLogger(std::string name) : name_(std::move(name)) {}
    bool isDebugEnabled() const { return false; }
    template <typename... A>
    void debug(const char*, const A&...) const {}
    template <typename... A>
    void info(const char*, const A&...) const {}
    template <typename... A>
    void warn(const char*, const A&...) const {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace tarvel
