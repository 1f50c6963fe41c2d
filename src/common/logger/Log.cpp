/*
 * Sends each logging call to the calling thread's own context if that admits the level, otherwise
 * to the process-wide default context, and writes console entries to standard output. The default
 * context is created on first use. The calls that test a level or write catch exceptions and pass
 * them to reportFailure, so logging does not interrupt the caller; getDefaultContext lets a failed
 * creation through.
 */
#include "common/logger/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/logger/DefaultLoggerContext.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {
namespace {
// Not owned: it must be cleared on the same thread before the context is destroyed.
thread_local LoggerContext* currentContext = nullptr;
// Created once and never destroyed: threads and exit hooks may log until the very end.
std::atomic<DefaultLoggerContext*> defaultContext{nullptr};
std::mutex facadeLock;

DefaultLoggerContext& defaultOne() {
    // Pairs with the release store below, so a thread that sees the pointer also sees the finished
    // object, without taking the lock.
    DefaultLoggerContext* ctx = defaultContext.load(std::memory_order_acquire);
    if (ctx) return *ctx;
    std::lock_guard<std::mutex> g(facadeLock);
    // Another thread may have created it while this one waited for the lock.
    ctx = defaultContext.load(std::memory_order_acquire);
    if (!ctx) {
        try {
            // Runs under facadeLock, so the constructor must not come back here through a logging
            // call. If it throws, the pointer stays null and the next call tries again.
            ctx = new DefaultLoggerContext();
        } catch (const IOException& e) {
            throw IllegalStateException(e.getMessage(), std::current_exception());
        }
        defaultContext.store(ctx, std::memory_order_release);
    }
    return *ctx;
}
}  // namespace

const char* Log::name(Level level) {
    switch (level) {
        case Level::NONE: return "NONE";
        case Level::ERROR: return "ERROR";
        case Level::WARN: return "WARN";
        case Level::INFO: return "INFO";
        case Level::DEBUG: return "DEBUG";
        case Level::TRACE: return "TRACE";
    }
    // Reached only by a number cast to Level that matches no enumerator.
    return "NONE";
}

RootLoggerContext& Log::getDefaultContext() { return defaultOne(); }

bool Log::isLevelEnabled(Level level) {
    try {
        // A refusal by the thread's context is not final; the default one may still admit the
        // level.
        if (currentContext && currentContext->isLogging(level)) return true;
        return defaultOne().isLogging(level);
    } catch (...) {
        reportFailure(std::current_exception());
        return false;
    }
}

void Log::log(Level level, std::string_view message, std::exception_ptr error, const std::vector<std::string>& args) {
    try {
        if (currentContext && currentContext->isLogging(level))
            currentContext->log(level, message, error, args);
        else
            defaultOne().log(level, message, error, args);
    } catch (...) {
        reportFailure(std::current_exception());
    }
}

void Log::raw(Level level, std::string_view text, bool newline) {
    try {
        // Chosen once, so that the text and its line end go to the same context.
        LoggerContext* target = currentContext;
        if (!target || !target->isLogging(level)) target = &defaultOne();
        target->raw(level, text);
        if (newline) target->newline();
    } catch (...) {
        reportFailure(std::current_exception());
    }
}

void Log::reportFailure(std::exception_ptr error) noexcept { reportSwallowed("Logging failed", error); }

void Log::setupCurrentContext(LoggerContext* context) { currentContext = context; }
void Log::clearCurrentContext() { currentContext = nullptr; }

namespace {
void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed per call, so output appears at once even when standard output is a pipe.
    std::fflush(stdout);
}
}  // namespace

void ConsoleLoggingContext::log(Log::Level level, std::string_view message, std::exception_ptr error,
                                const std::vector<std::string>& args) {
    // Tested here because Log::log hands entries to the default context without a level test.
    if (!isLogging(level)) return;
    writeOut(DefaultLoggerContext::prepareLog(level, message, error, args));
}

void ConsoleLoggingContext::newline() { writeOut("\n"); }

void ConsoleLoggingContext::raw(Log::Level level, std::string_view text) {
    if (!isLogging(level)) return;
    // Built as one string, so that header, text and line end go out in a single fwrite.
    std::string entry = DefaultLoggerContext::prepareLog(level, "", nullptr, {});
    entry.append(text);
    entry += '\n';
    writeOut(entry);
}

}  // namespace quorlin::common
