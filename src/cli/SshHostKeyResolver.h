// The host-key probe of the certificate commands: checks and splits a connection target
// "username@hostname[:port]" and learns the server's host key over one SSH connection that
// never authenticates. The only place where the commands use the SSH client.
#pragma once

#include <cstddef>
#include <string>

#include "cli/Command.h"
#include "common/ssh/HostKeyVerification.h"

namespace tarvel {

class SshHostKeyResolver {
public:
    SshHostKeyResolver() = delete;

    static constexpr const char* PROBE_USERNAME = "tarvel-probe";
    static constexpr int DEFAULT_PORT = 22;

    // What a certificate request needs of the target: the user (the certificate's principal)
    // and the host key's fingerprint ("SHA256:" and unpadded Base64).
    struct ConnectionInfo {
        std::string principal;
        std::string serverFingerprint;

        bool operator==(const ConnectionInfo&) const = default;
        std::string toString() const;
    };

    // A target as it was split: user name, host (an IPv6 address without its brackets), port.
    struct Target {
        std::string username;
        std::string host;
        int port = DEFAULT_PORT;
    };

    // Accepts every host key and keeps nothing: the probe only reports the key, and the
    // certificate server decides what the fingerprint is worth.
    class AcceptAnyHostKey : public quorlin::common::HostKeyVerification {
    public:
        bool verifyHost(const std::string&, const quorlin::common::SshPublicKey&) override { return true; }
    };

    // Splits the target and probes the host. IllegalArgumentException for a malformed target;
    // the errors of resolveHostKeyFingerprint.
    static ConnectionInfo resolve(const std::string& target);
    // Checks and splits a target without contacting anything. IllegalArgumentException:
    // "Connection target cannot be empty", "Invalid connection target format. Expected:
    // username@hostname[:port]", "Username cannot be empty", "Port must be a valid integer",
    // "Hostname cannot be empty", "Port must be between 1 and 65535".
    static Target parseTarget(const std::string& target);
    // The SHA-256 fingerprint of the host key of the SSH server at host and port. RuntimeException
    // "Failed to resolve host key for <host>:<port>" (with the cause) when the connection or the
    // key exchange fails; IllegalArgumentException "Hostname cannot be empty" before any
    // connection for a blank host.
    static std::string resolveHostKeyFingerprint(const std::string& host, int port);

private:
    static const DiagnosticLogger log;
};

}  // namespace tarvel

template <>
struct std::hash<tarvel::SshHostKeyResolver::ConnectionInfo> {
    std::size_t operator()(const tarvel::SshHostKeyResolver::ConnectionInfo& info) const noexcept {
        return 31 * std::hash<std::string>()(info.principal) + std::hash<std::string>()(info.serverFingerprint);
    }
};
