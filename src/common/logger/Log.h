// The library's logging facade. Messages carry "{}" placeholders filled from the arguments in
// order; an std::exception_ptr passed as the first argument after the message is the error whose
// report follows the entry. A call whose level no context admits does no formatting.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorlin::common {

class LoggerContext;
class RootLoggerContext;

class Log {
public:
    enum class Level { NONE = 0, ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, TRACE = 5 };
    static const char* name(Level level);

    static bool isLevelEnabled(Level level);
    static bool isErrorEnabled() { return isLevelEnabled(Level::ERROR); }
    static bool isWarnEnabled() { return isLevelEnabled(Level::WARN); }
    static bool isInfoEnabled() { return isLevelEnabled(Level::INFO); }
    static bool isDebugEnabled() { return isLevelEnabled(Level::DEBUG); }
    static bool isTraceEnabled() { return isLevelEnabled(Level::TRACE); }

    // Writes one entry with already formatted argument texts (no level test of its own).
    static void log(Level level, std::string_view message, std::exception_ptr error,
                    const std::vector<std::string>& args);
    static void raw(Level level, std::string_view text, bool newline = true);

    template <typename... A>
    static void error(std::string_view message, A&&... args) { emit(Level::ERROR, message, std::forward<A>(args)...); }
    template <typename... A>
    static void warn(std::string_view message, A&&... args) { emit(Level::WARN, message, std::forward<A>(args)...); }
    template <typename... A>
    static void info(std::string_view message, A&&... args) { emit(Level::INFO, message, std::forward<A>(args)...); }
    template <typename... A>
    static void debug(std::string_view message, A&&... args) { emit(Level::DEBUG, message, std::forward<A>(args)...); }
    template <typename... A>
    static void trace(std::string_view message, A&&... args) { emit(Level::TRACE, message, std::forward<A>(args)...); }

    // The process-wide default context, created on the first call.
    static RootLoggerContext& getDefaultContext();

    // Binds a per-connection context to the calling thread (not owned), and removes it.
    static void setupCurrentContext(LoggerContext* context);
    static void clearCurrentContext();

    // Text form of one argument ("null" for absent values).
    template <typename T>
    static std::string argText(const T& v) {
        if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
            return v;
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
                if (v == nullptr) return "null";
            }
            return std::string(std::string_view(v));
        } else if constexpr (std::is_same_v<std::decay_t<T>, char>) {
            return std::string(1, v);
        } else if constexpr (std::is_same_v<std::decay_t<T>, bool>) {
            return v ? "true" : "false";
        } else if constexpr (std::is_arithmetic_v<std::decay_t<T>>) {
            return std::to_string(v);
        } else if constexpr (requires { v.toString(); }) {
            return v.toString();
        } else if constexpr (requires { v->toString(); }) {
            if (!v) return "null";
            return v->toString();
        } else if constexpr (requires { v.has_value(); *v; }) {
            return v.has_value() ? argText(*v) : std::string("null");
        } else {
            std::ostringstream o;
            o << v;
            return o.str();
        }
    }

private:
    template <typename... A>
    static void emit(Level level, std::string_view message, A&&... args) {
        if (!isLevelEnabled(level)) return;
        try {
            std::exception_ptr error;
            std::vector<std::string> texts;
            texts.reserve(sizeof...(A));
            (collect(error, texts, std::forward<A>(args)), ...);
            log(level, message, error, texts);
        } catch (...) {
            // A logging call never takes its caller down.
            reportFailure(std::current_exception());
        }
    }
    static void reportFailure(std::exception_ptr error) noexcept;
    template <typename T>
    static void collect(std::exception_ptr& error, std::vector<std::string>& texts, T&& v) {
        if constexpr (std::is_same_v<std::decay_t<T>, std::exception_ptr>) {
            if (!error && texts.empty())
                error = v;
            else
                texts.push_back(v ? "exception" : "null");
        } else {
            texts.push_back(argText(v));
        }
    }
};

// A logging destination (console, file, per-connection log, or a group of them).
class LoggerContext {
public:
    virtual ~LoggerContext() = default;
    virtual void close() = 0;
    virtual bool isLogging(Log::Level level) = 0;
    virtual void log(Log::Level level, std::string_view message, std::exception_ptr error,
                     const std::vector<std::string>& args) = 0;
    virtual void newline() = 0;
    virtual void raw(Log::Level level, std::string_view text) = 0;
};

// The process-wide context; it also serves the logging settings to other components.
class RootLoggerContext : public LoggerContext {
public:
    // The setting's value (or the default), with "${name}" references expanded.
    virtual std::string getProperty(const std::string& key, const std::string& defaultValue) = 0;
};

// Base of the single-destination sinks: a fixed level and the admission rule.
class AbstractLoggingContext : public LoggerContext {
public:
    explicit AbstractLoggingContext(Log::Level level) : level_(level) {}
    Log::Level getLevel() const { return level_; }
    bool isLogging(Log::Level level) override { return admits(level_, level); }
    // A sink at `sinkLevel` takes a message of `level` when the message is no more detailed.
    static bool admits(Log::Level sinkLevel, Log::Level level) {
        return static_cast<int>(level) <= static_cast<int>(sinkLevel);
    }

protected:
    const Log::Level level_;
};

// Writes entries to standard output.
class ConsoleLoggingContext : public AbstractLoggingContext {
public:
    using AbstractLoggingContext::AbstractLoggingContext;
    void close() override {}
    void log(Log::Level level, std::string_view message, std::exception_ptr error,
             const std::vector<std::string>& args) override;
    void newline() override;
    void raw(Log::Level level, std::string_view text) override;
};

}  // namespace quorlin::common
