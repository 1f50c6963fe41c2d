// User-authentication methods (RFC 4252). Each method is a request future on which its caller
// waits; it talks to the transport only through an AuthenticationPort, so it can be run against a
// scripted peer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/SshMessage.h"

namespace quorlin::common {
class ByteArrayReader;
class ByteBuffer;
class SignaturePolicy;
}  // namespace quorlin::common

namespace quorlin::client {

// What a method may ask of the transport.
class AuthenticationPort {
public:
    virtual ~AuthenticationPort() = default;
    virtual void postMessage(std::shared_ptr<common::SshMessage> message) = 0;
    // H of the first key exchange.
    virtual std::vector<std::uint8_t> getSessionIdentifier() = 0;
    // The signature algorithms this connection's server announced ("server-sig-algs"); empty
    // before it did.
    virtual std::shared_ptr<common::SignaturePolicy> getSignaturePolicy() = 0;
    // Whether the client's configuration lets it sign with the algorithm (it is one of the
    // context's public-key algorithms and not switched off): "ssh-rsa" (SHA-1) is not at STRONG.
    virtual bool allowsSignature(const std::string& algorithm) = 0;
    // A method took a partial success and goes on by itself (a second key after a first, for
    // a server that asks for two): the protocol counts it among the completed methods.
    virtual void partialSuccess(const std::string& method) = 0;
    // Runs a callback on the connection's callbacks queue (never on the one reading messages).
    virtual void runCallback(std::function<void()> callback) = 0;
    // Keys the server refused on this connection, so that no method offers one again.
    virtual bool wasRefused(std::span<const std::uint8_t> keyBlob) = 0;
    virtual void markRefused(std::span<const std::uint8_t> keyBlob) = 0;
    // The port itself, for work that may complete after the call that started it returned.
    virtual std::shared_ptr<AuthenticationPort> sharedPort() = 0;
};

class ClientAuthenticator : public common::AbstractRequestFuture {
public:
    // Begins the method (sends its first request).
    virtual void authenticate(AuthenticationPort& port, const std::string& username) = 0;
    // The method name on the wire.
    virtual std::string getName() const = 0;
    // A USERAUTH message while the method runs (the reader at the message number); true when the
    // method consumed it.
    virtual bool processMessage(common::ByteArrayReader& reader) = 0;
    // True while the caller's own code holds the method's questions (prompts a user answers):
    // the unauthenticated idle time-out does not run meanwhile.
    virtual bool isWaitingForCaller() const { return false; }
};

class SimpleClientAuthenticator : public ClientAuthenticator {
public:
    bool processMessage(common::ByteArrayReader&) override { return false; }
    void success();
    // A partial success: the methods that can continue.
    void success(bool partial, std::vector<std::string> methods);
    void failure();
    const std::vector<std::string>& getAuthenticationMethods() const { return authenticationMethods_; }

private:
    std::vector<std::string> authenticationMethods_;
};

// SSH_MSG_USERAUTH_REQUEST: user name, service "ssh-connection" and method name, then the
// method's own data.
class AuthenticationMessage : public common::SshMessage {
public:
    AuthenticationMessage(std::string username, std::string service, std::string method)
        : username_(std::move(username)), service_(std::move(service)), method_(std::move(method)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override;
    void messageSent(std::int64_t sequenceNo) override;

protected:
    // The data after the method name; nothing for "none".
    virtual void writeMethodData(common::ByteBuffer&) {}

private:
    const std::string username_;
    const std::string service_;
    const std::string method_;
};

class NoneAuthenticator : public SimpleClientAuthenticator {
public:
    void authenticate(AuthenticationPort& port, const std::string& username) override;
    std::string getName() const override { return "none"; }
};

}  // namespace quorlin::client
