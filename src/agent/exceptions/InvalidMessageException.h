// An agent message that cannot be written, read or recognised.
#pragma once

#include <optional>
#include <string>

#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/util/Exceptions.h"

namespace quorlin::agent {

class InvalidMessageException : public common::SshException {
public:
    explicit InvalidMessageException(const std::string& message, std::exception_ptr cause = nullptr)
        : common::SshException(message, common::SshException::AGENT_ERROR, std::move(cause)) {}
    const char* typeName() const noexcept override { return "InvalidMessageException"; }
};

// The text of an SshIOException, which has no message of its own: its SshException's, followed
// by the reason at the end of that one's causes when there is one (a certificate's decoder hides
// what is wrong with the certificate behind a general text).
inline std::string describeSshIOException(const common::SshIOException& e) {
    const common::SshException& real = e.getRealException();
    std::string text = real.getMessage().value_or(real.typeName());
    std::optional<std::string> reason;
    for (std::exception_ptr cause = real.getCause(); cause;) {
        try {
            std::rethrow_exception(cause);
        } catch (const common::Throwable& c) {
            if (c.getMessage()) reason = c.getMessage();
            cause = c.getCause();
        } catch (...) {
            break;
        }
    }
    if (reason && *reason != text) text += ": " + *reason;
    return text;
}

// Runs a message body's writer or reader: an I/O error or SshException it raises becomes an
// InvalidMessageException with the same text.
template <typename F>
void asInvalidMessage(F&& body) {
    try {
        body();
    } catch (const InvalidMessageException&) {
        throw;
    } catch (const common::SshIOException& e) {
        throw InvalidMessageException(describeSshIOException(e));
    } catch (const common::IOException& e) {
        throw InvalidMessageException(e.getMessage().value_or(e.typeName()));
    } catch (const common::SshException& e) {
        throw InvalidMessageException(e.getMessage().value_or(e.typeName()));
    }
}

}  // namespace quorlin::agent
