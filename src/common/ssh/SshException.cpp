/*
 * Settles the message of an SshException: the other constructors all lead to the one with message,
 * reason and cause, where messageOrTypeName fills in a missing message.
 */
#include "common/ssh/SshException.h"

namespace quorlin::common {
namespace {
std::optional<std::string> messageOrTypeName(std::optional<std::string> message, const std::exception_ptr& cause) {
    // A message that is present but empty counts as given and is kept.
    if (message) return message;
    if (cause) return errorTypeName(cause);
    return std::string("Unknown cause");
}
std::optional<std::string> causeMessage(const std::exception_ptr& cause) {
    auto m = errorMessage(cause);
    if (m) return m;
    // For a null cause the nullopt travels on to messageOrTypeName, which turns it into "Unknown
    // cause".
    return cause ? std::optional<std::string>(errorTypeName(cause)) : std::nullopt;
}
}  // namespace

SshException::SshException(std::optional<std::string> message, int reason)
    : SshException(std::move(message), reason, nullptr) {}

SshException::SshException(std::optional<std::string> message, int reason, std::exception_ptr cause)
    : Exception(messageOrTypeName(std::move(message), cause), cause), reason_(reason) {}

SshException::SshException(std::exception_ptr cause, int reason) : SshException(std::nullopt, reason, cause) {}

SshException::SshException(std::exception_ptr cause) : SshException(causeMessage(cause), INTERNAL_ERROR, cause) {}

}  // namespace quorlin::common
