/*
 * Describes errors held as exception_ptr, both Throwable and foreign types, and prints them with
 * their causes and suppressed errors. Such a pointer cannot be inspected in place, so the helpers
 * for type, message and cause rethrow it and let the catch clauses sort it out. errorToString()
 * joins type and message, and appendChain() does this along the chain, escaping control characters
 * when asked. The printing functions write to stderr and let no exception out.
 */
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quorlin::common {

Throwable::Throwable(std::optional<std::string> message, std::exception_ptr cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

std::string Throwable::toString() const {
    // Tests for presence, not for content: an empty message still yields the type name with ": "
    // after it.
    if (message_) return std::string(typeName()) + ": " + *message_;
    return typeName();
}

// No buffer of its own: one error object may be read by several threads at once (a failed future
// hands the same error to every waiter), and the message is never changed after construction.
const char* Throwable::what() const noexcept { return message_ ? message_->c_str() : typeName(); }

namespace {
std::string demangle(const char* name) {
    int status = 0;
    // The demangled name is allocated with malloc, hence free as the deleter. "St13runtime_error"
    // becomes "std::runtime_error"; on failure the raw name is returned.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}
}  // namespace

std::string errorTypeName(const std::exception_ptr& e) {
    if (!e) return "null";
    try {
        std::rethrow_exception(e);
    } catch (const Throwable& t) {
        return t.typeName();
    } catch (const std::exception& x) {
        return demangle(typeid(x).name());
    } catch (...) {
        return "unknown error";
    }
}

std::optional<std::string> errorMessage(const std::exception_ptr& e) {
    if (!e) return std::nullopt;
    try {
        std::rethrow_exception(e);
    } catch (const Throwable& t) {
        return t.getMessage();
    } catch (const std::exception& x) {
        return std::string(x.what());
    } catch (...) {
        return std::nullopt;
    }
}

std::exception_ptr errorCause(const std::exception_ptr& e) {
    if (!e) return nullptr;
    try {
        std::rethrow_exception(e);
    } catch (const Throwable& t) {
        return t.getCause();
    } catch (...) {
        return nullptr;
    }
}

std::string errorToString(const std::exception_ptr& e) {
    auto m = errorMessage(e);
    return m ? errorTypeName(e) + ": " + *m : errorTypeName(e);
}

std::optional<std::string> describeCause(const std::exception_ptr& cause) {
    // Without this test a missing cause would come back as the text "null".
    if (!cause) return std::nullopt;
    return errorToString(cause);
}

namespace {
void appendChain(std::string& out, const std::exception_ptr& e, const std::string& indent, int depth, bool escape) {
    std::exception_ptr cur = e;
    bool first = true;
    // The bound keeps causes that lead back to themselves from looping for ever.
    while (cur && depth < 64) {
        const std::string entry = errorToString(cur);
        out += indent + (first ? "" : "Caused by: ") + (escape ? text::escapeControls(entry) : entry) + "\n";
        try {
            // Rethrown only to reach the suppressed errors; other types end in the empty handler.
            std::rethrow_exception(cur);
        } catch (const Throwable& t) {
            for (const auto& s : t.getSuppressed()) {
                out += indent + "\tSuppressed: ";
                std::string inner;
                appendChain(inner, s, indent + "\t", depth + 1, escape);
                out += inner.substr(indent.size() + 1);
            }
        } catch (...) {
        }
        cur = errorCause(cur);
        first = false;
        ++depth;
    }
}
}  // namespace

std::string formatErrorChain(const std::exception_ptr& e) {
    std::string out;
    appendChain(out, e, "", 0, false);
    return out;
}

std::string printableErrorChain(const std::exception_ptr& e) {
    std::string out;
    appendChain(out, e, "", 0, true);
    return out;
}

void printErrorChain(const std::exception_ptr& e) noexcept {
    try {
        std::string text = printableErrorChain(e);
        // The text is an argument, not the format, because a percent sign in a message would be
        // taken as a conversion.
        std::fprintf(stderr, "%s", text.c_str());
        std::fflush(stderr);
    } catch (...) {
        // Building the text may run out of memory, so the fallback prints a literal; an exception
        // leaving a noexcept function would end the process.
        std::fprintf(stderr, "unreportable error\n");
    }
}

void reportSwallowed(const char* where, const std::exception_ptr& e) noexcept {
    try {
        std::string text = printableErrorChain(e);
        std::fprintf(stderr, "%s: %s", where, text.c_str());
    } catch (...) {
        std::fprintf(stderr, "%s: unreportable error\n", where);
    }
}

}  // namespace quorlin::common
