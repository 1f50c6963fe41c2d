/*
 * Completes a method's future with its outcome and writes the head that authentication requests
 * share. Both forms of success complete the future as true, so the stored list of methods is what
 * sets a partial success apart. A subclass adds its own fields through writeMethodData(), and
 * "none" adds nothing.
 */
#include "client/auth/ClientAuthenticator.h"

#include "common/logger/Log.h"
#include "common/util/ByteBuffer.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/Payload.h"

namespace quorlin::client {

using common::Log;

void SimpleClientAuthenticator::success() {
    if (Log::isDebugEnabled()) Log::debug("{} authentication succeeded", getName());
    authenticationMethods_.clear();
    done(true);
}

void SimpleClientAuthenticator::success(bool partial, std::vector<std::string> methods) {
    if (Log::isDebugEnabled()) Log::debug("{} authentication succeeded partial={}", getName(), partial);
    // Set before done() completes the future, so that a waiter it wakes already finds the methods
    // that can continue.
    authenticationMethods_ = std::move(methods);
    done(true);
}

void SimpleClientAuthenticator::failure() {
    if (Log::isDebugEnabled()) Log::debug("{} authentication failed", getName());
    done(false);
}

bool AuthenticationMessage::writeMessageIntoBuffer(common::ByteBuffer& buffer) {
    buffer.put(static_cast<std::uint8_t>(ssh::SshMessages::SSH_MSG_USERAUTH_REQUEST));
    ssh::payload::putString(buffer, username_);
    ssh::payload::putString(buffer, service_);
    ssh::payload::putString(buffer, method_);
    // Must come last, since the server reads these fields according to the method name before
    // them.
    writeMethodData(buffer);
    return true;
}

void AuthenticationMessage::messageSent(std::int64_t) {
    if (Log::isDebugEnabled()) Log::info("SSH_MSG_USERAUTH_REQUEST sent method=" + method_ + " username=" + username_);
}

void NoneAuthenticator::authenticate(AuthenticationPort& port, const std::string& username) {
    port.postMessage(std::make_shared<AuthenticationMessage>(username, "ssh-connection", "none"));
}

}  // namespace quorlin::client
