// The files that issue leaves for an SSH client: an OpenSSH private key under a fresh name in
// the temporary folder, its ".pub" and "-cert.pub" files, and on request a PuTTY key made by
// puttygen (".ppk"). Every file is created by us, new (never over an existing file or through
// a symbolic link) and private to the owner (0600) from the start.
#pragma once

#include <string>

#include "common/ssh/components/SshKeyPair.h"
#include "common/util/Exceptions.h"

namespace tarvel {

class EphemeralKeyFiles {
public:
    EphemeralKeyFiles() = delete;

    static constexpr const char* NAME_PREFIX = "tarvel-ephemeral";

    // SIGINT, SIGTERM or SIGHUP came while puttygen ran: puttygen has been stopped and its
    // private folder is removed as this error leaves writePuttyPpk.
    class Interrupted : public quorlin::common::RuntimeException {
    public:
        explicit Interrupted(int signal);
        const char* typeName() const noexcept override { return "Interrupted"; }
        int signal() const { return signal_; }

    private:
        int signal_;
    };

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
    // the I/O error of the start when it cannot be started; Interrupted for a signal meanwhile.
    static void writePuttyPpk(const std::string& privateKeyPath, const std::string& ppkPath);

    static std::string temporaryDirectory();
    // The temporary folder, once it is a folder this process may create files in; IOException
    // "Temporary folder <dir> (TMPDIR) is not a writable folder: <reason>" (without "(TMPDIR)"
    // when the variable is unset) otherwise.
    static std::string checkTemporaryDirectory();
    // Removes the files of a private key path that exist (the key, ".pub", "-cert.pub", ".ppk").
    static void removeKeyFiles(const std::string& privateKeyPath);
};

}  // namespace tarvel
