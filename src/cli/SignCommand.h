#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/Command.h"

namespace tarvel {

// tarvel sign: has the server certify an existing public key for the target's user and host key,
// and writes the certificate line to standard output or to a file.
class SignCommand : public Command {
public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::string publicKeyFile;
    std::optional<std::string> outputFile;
    std::optional<std::string> timezone;
    std::string certificateType = "ED25519";

    int call() override;

    // True when the text holds a private key in any format the key library reads: an armour line
    // "-----BEGIN ...PRIVATE KEY-----" (OpenSSH, PEM, PKCS#8) or "---- BEGIN ... PRIVATE KEY ----"
    // (SSH2, the library's own), or a PuTTY key file header.
    static bool holdsPrivateKey(std::string_view text);

private:
    static const DiagnosticLogger log;
};

}  // namespace tarvel
