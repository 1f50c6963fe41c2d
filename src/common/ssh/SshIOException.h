// An I/O error that carries an SshException, for readers whose callers expect I/O errors; it
// has no message of its own and gives the SshException back to callers that unwrap it.
#pragma once

#include "common/ssh/SshException.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

class SshIOException : public IOException {
public:
    explicit SshIOException(const SshException& e)
        : IOException(std::nullopt, std::make_exception_ptr(e)), real_(e) {}
    const SshException& getRealException() const noexcept { return real_; }
    const char* typeName() const noexcept override { return "SshIOException"; }

private:
    SshException real_;
};

}  // namespace quorlin::common
