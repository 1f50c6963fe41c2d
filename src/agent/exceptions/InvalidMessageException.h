// An agent message that cannot be written, read or recognised.
#pragma once

#include <string>

#include "common/ssh/SshException.h"
#include "common/util/Exceptions.h"

namespace quorlin::agent {

class InvalidMessageException : public common::SshException {
public:
    explicit InvalidMessageException(const std::string& message, std::exception_ptr cause = nullptr)
        : common::SshException(message, common::SshException::AGENT_ERROR, std::move(cause)) {}
    const char* typeName() const noexcept override { return "InvalidMessageException"; }
};

// Runs a message body's writer or reader: an I/O error or SshException it raises becomes an
// InvalidMessageException with the same text.
template <typename F>
void asInvalidMessage(F&& body) {
    try {
        body();
    } catch (const InvalidMessageException&) {
        throw;
    } catch (const common::IOException& e) {
        throw InvalidMessageException(e.getMessage().value_or(e.typeName()));
    } catch (const common::SshException& e) {
        throw InvalidMessageException(e.getMessage().value_or(e.typeName()));
    }
}

}  // namespace quorlin::agent
