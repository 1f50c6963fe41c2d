// The files that issue leaves for an SSH client: an OpenSSH private key under a fresh name in
// the temporary folder, its ".pub" and "-cert.pub" files, and on request a PuTTY key made by
// puttygen (".ppk"). Every file is created by us, new (never over an existing file or through
// a symbolic link) and private to the owner (0600) from the start.
#pragma once

#include <string>

#include "common/ssh/components/SshKeyPair.h"

namespace tarvel {

class EphemeralKeyFiles {
public:
    EphemeralKeyFiles() = delete;

    static constexpr const char* NAME_PREFIX = "tarvel-ephemeral";

    // Writes the three files under "tarvel-ephemeral-<ed25519|rsa>-<random number>" in the
    // temporary folder (TMPDIR, else /tmp), a name that none of the four files has yet, and
    // returns the private key's absolute path.
    static std::string writeEphemeralKeyFiles(const quorlin::common::SshKeyPair& pair, const std::string& publicKeyLine,
                                              const std::string& certificate, const std::string& keyType);
    // The same at a chosen private key path. A file that exists already at any of the three
    // names is an I/O error that leaves that file as it is; files written before it stay.
    static void writeKeyFiles(const std::string& privateKeyPath, const quorlin::common::SshKeyPair& pair,
                              const std::string& publicKeyLine, const std::string& certificate);
    // Runs "puttygen <private key> -O private -o <file>" into a private folder beside the PuTTY
    // key's path and moves the result there (0600; an existing file at the path is an error).
    // IllegalStateException "Failed to generate PuTTY PPK. Ensure puttygen is installed and on
    // PATH. " (with "puttygen output: " and what it printed) when it fails or writes nothing;
    // the I/O error of the start when it cannot be started.
    static void writePuttyPpk(const std::string& privateKeyPath, const std::string& ppkPath);

    static std::string temporaryDirectory();
};

}  // namespace tarvel
