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
    // Checks, without creating anything, that the output file can be written: an existing file
    // that is no folder and may be written, or a new name in a folder that may be written.
    // IllegalArgumentException for an empty name, IOException "Cannot write <path>: <reason>".
    static void checkOutputPath(const std::string& path);

private:
    static const DiagnosticLogger log;
};

}  // namespace tarvel
