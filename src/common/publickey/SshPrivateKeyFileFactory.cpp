/*
 * Chooses a reader for private key text by asking each format in turn whether it recognises the
 * text, and writes new files in the OpenSSH format alone. The first match wins, so the built-in
 * formats take precedence over the providers.
 */
#include "common/publickey/SshPrivateKeyFileFactory.h"

#include <new>

#include "common/publickey/OpenSSHPrivateKeyFile.h"
#include "common/publickey/QuorlinPrivateKeyFile.h"
#include "common/publickey/SSHCOMPrivateKeyFile.h"
#include "common/publickey/SshPrivateKeyProvider.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(const std::vector<std::uint8_t>& formatted) {
    try {
        if (OpenSSHPrivateKeyFile::isFormatted(formatted)) return std::make_unique<OpenSSHPrivateKeyFile>(formatted);
        if (Base64EncodedFileFormat::isFormatted(formatted, QuorlinPrivateKeyFile::BEGIN, QuorlinPrivateKeyFile::END))
            return std::make_unique<QuorlinPrivateKeyFile>(formatted);
        if (Base64EncodedFileFormat::isFormatted(formatted, SSHCOMPrivateKeyFile::BEGIN, SSHCOMPrivateKeyFile::END))
            return std::make_unique<SSHCOMPrivateKeyFile>(formatted);
        // The provider list is a temporary that dies when this function returns, so a file made by
        // a provider must not keep a reference to it.
        for (const auto& provider : SshPrivateKeyProvider::providers())
            if (provider->isFormatted(formatted)) return provider->create(formatted);
    } catch (const std::bad_alloc&) {
        // Running out of memory while parsing is reported as a corrupt file; other exceptions from
        // the readers pass through unchanged.
        throw IOException("An error occurred parsing a private key file! Is the file corrupt?");
    }
    throw IOException("A suitable key format could not be found!");
}

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::create(const SshKeyPair& pair,
                                                                    const std::string& passphrase,
                                                                    const std::string& comment, int) {
    return std::make_unique<OpenSSHPrivateKeyFile>(pair, passphrase, comment);
}

}  // namespace quorlin::common
