// The error hierarchy of the library. Every error carries an optional message, an optional cause
// and any number of suppressed errors, so that cause chains can be walked and printed.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::common {

class Throwable : public std::exception {
public:
    Throwable() = default;
    explicit Throwable(std::optional<std::string> message, std::exception_ptr cause = nullptr);
    ~Throwable() override = default;

    // The message given at construction, or the cause's description when only a cause was given.
    const std::optional<std::string>& getMessage() const noexcept { return message_; }
    virtual std::exception_ptr getCause() const noexcept { return cause_; }
    const std::vector<std::exception_ptr>& getSuppressed() const noexcept { return suppressed_; }
    void addSuppressed(std::exception_ptr e) { suppressed_.push_back(std::move(e)); }
    void initCause(std::exception_ptr cause) { cause_ = std::move(cause); }

    // The name of the error type, as printed in reports ("IOException").
    virtual const char* typeName() const noexcept { return "Throwable"; }
    // "TypeName: message", or just the type name without a message.
    std::string toString() const;
    const char* what() const noexcept override;

protected:
    std::optional<std::string> message_;
    std::exception_ptr cause_;
    std::vector<std::exception_ptr> suppressed_;
};

#define QUORLIN_DECLARE_ERROR(Name, Base)                                                  \
    class Name : public Base {                                                             \
    public:                                                                                \
        Name() = default;                                                                  \
        explicit Name(std::optional<std::string> message, std::exception_ptr cause = nullptr) \
            : Base(std::move(message), std::move(cause)) {}                                \
        explicit Name(std::exception_ptr cause) : Base(::quorlin::common::describeCause(cause), cause) {} \
        const char* typeName() const noexcept override { return #Name; }                   \
    };

// Message of an error built from a cause alone: the cause's "Type: message" text, or none.
std::optional<std::string> describeCause(const std::exception_ptr& cause);

QUORLIN_DECLARE_ERROR(Exception, Throwable)
QUORLIN_DECLARE_ERROR(RuntimeException, Exception)
QUORLIN_DECLARE_ERROR(IOException, Exception)
QUORLIN_DECLARE_ERROR(EOFException, IOException)
QUORLIN_DECLARE_ERROR(JsonException, IOException)
QUORLIN_DECLARE_ERROR(FileNotFoundException, IOException)
QUORLIN_DECLARE_ERROR(SocketTimeoutException, IOException)
QUORLIN_DECLARE_ERROR(IllegalStateException, RuntimeException)
QUORLIN_DECLARE_ERROR(IllegalArgumentException, RuntimeException)
QUORLIN_DECLARE_ERROR(NumberFormatException, IllegalArgumentException)
QUORLIN_DECLARE_ERROR(IndexOutOfBoundsException, RuntimeException)
QUORLIN_DECLARE_ERROR(ArithmeticException, RuntimeException)
QUORLIN_DECLARE_ERROR(NullPointerException, RuntimeException)
QUORLIN_DECLARE_ERROR(UnsupportedOperationException, RuntimeException)
QUORLIN_DECLARE_ERROR(InterruptedException, Exception)
QUORLIN_DECLARE_ERROR(TimeoutException, Exception)
QUORLIN_DECLARE_ERROR(ExecutionException, Exception)
QUORLIN_DECLARE_ERROR(RejectedExecutionException, RuntimeException)
// Cryptography provider errors.
QUORLIN_DECLARE_ERROR(GeneralSecurityException, Exception)
QUORLIN_DECLARE_ERROR(InvalidKeyException, GeneralSecurityException)
QUORLIN_DECLARE_ERROR(InvalidKeySpecException, GeneralSecurityException)
QUORLIN_DECLARE_ERROR(InvalidAlgorithmParameterException, GeneralSecurityException)
QUORLIN_DECLARE_ERROR(BadPaddingException, GeneralSecurityException)
QUORLIN_DECLARE_ERROR(AEADBadTagException, BadPaddingException)
QUORLIN_DECLARE_ERROR(ShortBufferException, GeneralSecurityException)
QUORLIN_DECLARE_ERROR(NoSuchAlgorithmException, GeneralSecurityException)
QUORLIN_DECLARE_ERROR(NoSuchPaddingException, GeneralSecurityException)
QUORLIN_DECLARE_ERROR(SignatureException, GeneralSecurityException)

// Type name of any error: the library's own name for a Throwable, the demangled C++ name otherwise.
std::string errorTypeName(const std::exception_ptr& e);
// Message of any error, or none when it has none.
std::optional<std::string> errorMessage(const std::exception_ptr& e);
// Cause of any error (none for errors that are not Throwables).
std::exception_ptr errorCause(const std::exception_ptr& e);
// "Type: message" for any error.
std::string errorToString(const std::exception_ptr& e);
// The whole chain, one line per error: "Type: message", then "Caused by: ..." lines, with
// suppressed errors indented under the error that suppressed them.
std::string formatErrorChain(const std::exception_ptr& e);
// The chain as formatErrorChain gives it, fit for a terminal or a log: messages may quote a peer's
// text, so each entry has its control characters escaped, line breaks included (one line per
// error, as in formatErrorChain).
std::string printableErrorChain(const std::exception_ptr& e);
// printableErrorChain on standard error, ending with a line break.
void printErrorChain(const std::exception_ptr& e) noexcept;

// Runs f and turns any exception into a line on standard error: for the top of threads,
// destructors and callbacks, from which nothing may escape.
template <typename F>
void swallowErrors(const char* where, F&& f) noexcept;

void reportSwallowed(const char* where, const std::exception_ptr& e) noexcept;

template <typename F>
void swallowErrors(const char* where, F&& f) noexcept {
    try {
        f();
    } catch (...) {
        reportSwallowed(where, std::current_exception());
    }
}

}  // namespace quorlin::common
