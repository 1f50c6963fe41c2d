// An agent message that cannot be written, read or recognised.
#pragma once

#include <string>

#include "common/ssh/SshException.h"

namespace quorlin::agent {

class InvalidMessageException : public common::SshException {
public:
    explicit InvalidMessageException(const std::string& message, std::exception_ptr cause = nullptr)
        : common::SshException(message, common::SshException::AGENT_ERROR, std::move(cause)) {}
    const char* typeName() const noexcept override { return "InvalidMessageException"; }
};

}  // namespace quorlin::agent
