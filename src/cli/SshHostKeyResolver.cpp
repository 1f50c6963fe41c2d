/*
 * Splits a connection target into user, host and port and learns the fingerprint of the host key
 * presented at that address. Parsing comes first, so a malformed target fails before a client is
 * built. The probe then builds a client that accepts whatever key it is shown, takes the key from
 * it, and closes it on success and on failure alike. Bad input surfaces as
 * IllegalArgumentException, SSH and I/O errors as RuntimeException with the original error as the
 * cause.
 */
#include "cli/SshHostKeyResolver.h"

#include <memory>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshKeyFingerprint.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace tarvel {
namespace common = quorlin::common;
namespace text = quorlin::common::text;
using quorlin::client::SshClient;
using quorlin::client::SshClientContext;

const DiagnosticLogger SshHostKeyResolver::log("tarvel.SshHostKeyResolver");

namespace {

[[noreturn]] void invalid(const std::string& message, std::exception_ptr cause = nullptr) {
    throw common::IllegalArgumentException(message, std::move(cause));
}

// Handles only text that is no integer; the range is checked at the end of parseTarget, for the
// default port as well.
int parsePort(const std::string& portText) {
    try {
        return text::parseInt(portText);
    } catch (const common::NumberFormatException&) {
        invalid("Port must be a valid integer", std::current_exception());
    }
}

// Runs f; an SSH or I/O error becomes the probe's own error with it as the cause.
template <typename F>
auto probeStep(const std::string& where, F&& f) {
    try {
        return f();
    } catch (const common::SshException&) {
        throw common::RuntimeException("Failed to resolve host key for " + where, std::current_exception());
    } catch (const common::IOException&) {
        throw common::RuntimeException("Failed to resolve host key for " + where, std::current_exception());
    }
}

}  // namespace

std::string SshHostKeyResolver::ConnectionInfo::toString() const {
    return "ConnectionInfo[principal=" + principal + ", serverFingerprint=" + serverFingerprint + "]";
}

SshHostKeyResolver::Target SshHostKeyResolver::parseTarget(const std::string& target) {
    if (text::isBlank(target)) invalid("Connection target cannot be empty");
    const auto pieces = text::split(target, "@", true);
    // Exactly one "@" is accepted: "a@b@c" gives three pieces and is refused.
    if (pieces.size() != 2) invalid("Invalid connection target format. Expected: username@hostname[:port]");
    Target t;
    t.username = text::trim(pieces[0]);
    if (text::isBlank(t.username)) invalid("Username cannot be empty");
    const std::string hostPart = text::trim(pieces[1]);
    const auto close = hostPart.find(']');
    const std::string afterBracket = close == std::string::npos ? std::string() : text::trim(hostPart.substr(close + 1));
    // For "[::1]:2222" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest, ":2222", gives the port. With nothing after the bracket, the port keeps its
    // default of 22.
    if (!hostPart.empty() && hostPart.front() == '[' && close != std::string::npos &&
        (afterBracket.empty() || afterBracket.front() == ':')) {
        // "[v6 address]" or "[v6 address]:port": the address is probed without its brackets.
        t.host = text::trim(hostPart.substr(1, close - 1));
        if (!afterBracket.empty()) t.port = parsePort(text::trim(afterBracket.substr(1)));
    } else if (const auto colon = hostPart.rfind(':'); colon != std::string::npos && colon >= 1) {
        // The last colon separates the port: "db:2200" gives host "db" and port 2200.
        t.host = text::trim(hostPart.substr(0, colon));
        t.port = parsePort(text::trim(hostPart.substr(colon + 1)));
    } else {
        t.host = hostPart;
    }
    if (text::isBlank(t.host)) invalid("Hostname cannot be empty");
    if (t.port < 1 || t.port > 65535) invalid("Port must be between 1 and 65535");
    return t;
}

SshHostKeyResolver::ConnectionInfo SshHostKeyResolver::resolve(const std::string& target) {
    const Target t = parseTarget(target);
    log.debug("Resolving SSH host key for {}@{}:{}", t.username, t.host, t.port);
    return ConnectionInfo{t.username, resolveHostKeyFingerprint(t.host, t.port)};
}

std::string SshHostKeyResolver::resolveHostKeyFingerprint(const std::string& host, int port) {
    // An empty host would reach the resolver as the local machine.
    if (text::isBlank(host)) invalid("Hostname cannot be empty");
    const std::string where = host + ":" + std::to_string(port);
    // Declared outside the lambda so that the handlers below can still close a client whose later
    // steps failed. It stays null when building it threw.
    std::unique_ptr<SshClient> client;
    std::string fingerprint;
    try {
        fingerprint = probeStep(where, [&] {
            auto context = std::make_shared<SshClientContext>(common::SecurityLevel::WEAK);
            context->setHostKeyVerification(std::make_shared<AcceptAnyHostKey>());
            // The builder reads a colon as the start of a port, so an address that holds one
            // goes in brackets; the port is given on its own.
            client = SshClient::SshClientBuilder::create()
                         .withHost(host.find(':') == std::string::npos ? host : "[" + host + "]")
                         .withPort(port)
                         .withUsername(PROBE_USERNAME)
                         .withSshContext(context)
                         .build();
            auto key = client->getHostKey();
            if (!key) throw common::RuntimeException("No host key received from " + where);
            return common::SshKeyFingerprint::getFingerprint(*key);
        });
    } catch (common::Throwable& error) {
        if (client) {
            try {
                probeStep(where, [&] { client->close(); });
            } catch (...) {
                // The first error is the one the caller must see, so a failed close is attached to
                // it instead of replacing it. The handler holds a reference, so the rethrow below
                // carries the addition.
                error.addSuppressed(std::current_exception());
            }
        }
        throw;
    } catch (...) {
        // An error of a foreign type cannot carry suppressed ones, so a failed close is dropped
        // here.
        if (client) common::swallowErrors("SshHostKeyResolver", [&] { client->close(); });
        throw;
    }
    // After a successful probe a failing close counts as a failed probe, and no fingerprint is
    // returned.
    probeStep(where, [&] { client->close(); });
    return fingerprint;
}

}  // namespace tarvel
