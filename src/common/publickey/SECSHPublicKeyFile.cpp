/*
 * The constructor decodes the armour once and test-decodes the blob as a key; the text and key
 * objects are later rebuilt from that blob.
 */
#include "common/publickey/SECSHPublicKeyFile.h"

#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

SECSHPublicKeyFile::SECSHPublicKeyFile(std::span<const std::uint8_t> formattedKey) {
    setMarkers(BEGIN, END, 70);
    // The qualified name is needed because this class's own getKeyBlob() hides the base overload.
    keyBlob_ = Base64EncodedFileFormat::getKeyBlob(formattedKey);
    (void)SshPublicKeyFileFactory::decodeSSH2PublicKey(keyBlob_);
}

std::string SECSHPublicKeyFile::toString() const {
    try {
        auto text = getFormattedKey();
        return {text.begin(), text.end()};
    } catch (const IOException&) {
        return "Invalid encoding!";
    }
}

std::shared_ptr<SshPublicKey> SECSHPublicKeyFile::toPublicKey() {
    return SshPublicKeyFileFactory::decodeSSH2PublicKey(keyBlob_);
}

}  // namespace quorlin::common
