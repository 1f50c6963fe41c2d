/*
 * Turns public key bytes into objects at two levels. parse takes the text of a key file, tries the
 * SECSH markers first and the OpenSSH line second, and returns the matching file object. The
 * decodeSSH2PublicKey overloads take a binary blob: the one without a name reads the algorithm
 * from the blob's first string and hands over to the other, which lets the registered type
 * initialise itself.
 */
#include "common/publickey/SshPublicKeyFileFactory.h"

#include <new>

#include "common/logger/Log.h"
#include "common/publickey/OpenSSHPublicKeyFile.h"
#include "common/publickey/SECSHPublicKeyFile.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/util/ByteArrayReader.h"

namespace quorlin::common {

std::unique_ptr<SshPublicKeyFile> SshPublicKeyFileFactory::parse(const std::vector<std::uint8_t>& formatted) {
    try {
        if (Base64EncodedFileFormat::isFormatted(formatted, SECSHPublicKeyFile::BEGIN, SECSHPublicKeyFile::END))
            return std::make_unique<SECSHPublicKeyFile>(formatted);
        if (OpenSSHPublicKeyFile::isFormatted(formatted)) {
            auto file = std::make_unique<OpenSSHPublicKeyFile>(formatted);
            // The result is dropped; the call makes an undecodable OpenSSH line fail here and not
            // at the caller's first use.
            file->toPublicKey();
            return file;
        }
    } catch (const IOException&) {
        // Without this handler the catch-all below would replace a specific message with the
        // general one.
        throw;
    } catch (...) {
        Log::error("Cannot parse public key", std::current_exception());
        throw IOException("An error occurred parsing a public key file! Is the file corrupt?");
    }
    throw IOException("Unable to parse key, format could not be identified");
}

std::shared_ptr<SshPublicKey> SshPublicKeyFileFactory::decodeSSH2PublicKey(std::span<const std::uint8_t> blob) {
    std::string algorithm;
    try {
        ByteArrayReader r(blob);
        algorithm = r.readString();
    } catch (const std::bad_alloc&) {
        throw IOException("An error occurred parsing a public key file! Is the file corrupt?");
    }
    return decodeSSH2PublicKey(algorithm, blob);
}

std::shared_ptr<SshPublicKey> SshPublicKeyFileFactory::decodeSSH2PublicKey(const std::string& algorithm,
                                                                           std::span<const std::uint8_t> blob) {
    try {
        std::unique_ptr<SshPublicKey> key = ComponentManager::getInstance().supportedPublicKeys().getInstance(algorithm);
        // The blob goes in whole, leading name included, even when the caller supplied the name.
        key->init(blob, 0, blob.size());
        return std::shared_ptr<SshPublicKey>(std::move(key));
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

}  // namespace quorlin::common
