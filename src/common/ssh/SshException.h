// The SSH library's error: a message, a numeric reason code and an optional cause.
#pragma once

#include <optional>
#include <string>

#include "common/util/Exceptions.h"

namespace quorlin::common {

class SshException : public Exception {
public:
    // Reason codes used by the library.
    static constexpr int PROTOCOL_VIOLATION = 3;       // peer values failed validation
    static constexpr int UNSUPPORTED_ALGORITHM = 4;    // no usable algorithm
    static constexpr int INTERNAL_ERROR = 5;           // blobs, certificates, internal failures
    static constexpr int UNKNOWN_ALGORITHM = 7;        // name not in the registry
    static constexpr int KEY_EXCHANGE_FAILED = 9;      // elliptic-curve key agreement failed
    static constexpr int AGENT_ERROR = 13;             // agent message could not be read or written
    static constexpr int JCE_ERROR = 16;               // cryptography provider failure

    SshException(std::optional<std::string> message, int reason);
    SshException(std::optional<std::string> message, int reason, std::exception_ptr cause);
    // The message is the cause's type name.
    SshException(std::exception_ptr cause, int reason);
    // The message is the cause's message (or its type name), reason 5.
    explicit SshException(std::exception_ptr cause);

    int getReason() const noexcept { return reason_; }
    const char* typeName() const noexcept override { return "SshException"; }

private:
    int reason_;
};

}  // namespace quorlin::common
