// Raised by every private key file reader that cannot produce a key pair with the passphrase
// given: a wrong or missing passphrase, or key data that does not decode. It carries a message
// and no cause.
#pragma once

#include "common/util/Exceptions.h"

namespace quorlin::common {

class InvalidPassphraseException : public Exception {
public:
    static constexpr const char* DEFAULT_MESSAGE = "The passphrase supplied was invalid!";
    InvalidPassphraseException() : Exception(std::string(DEFAULT_MESSAGE)) {}
    explicit InvalidPassphraseException(const std::string& message) : Exception(message) {}
    // Takes over the other error's message without keeping the error (an error without a message
    // of its own, such as SshIOException, gives its cause's).
    static InvalidPassphraseException from(const std::exception_ptr& e) {
        auto message = errorMessage(e);
        if (!message) message = errorMessage(errorCause(e));
        return InvalidPassphraseException(message.value_or(errorTypeName(e)));
    }
    const char* typeName() const noexcept override { return "InvalidPassphraseException"; }
};

}  // namespace quorlin::common
