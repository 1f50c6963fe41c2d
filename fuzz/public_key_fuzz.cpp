// Public keys from the fuzzer. The first byte picks the form: 0 a public-key blob of any
// registered key or certificate type, 1 a public key file (the OpenSSH line), 2 the RFC 4716
// file, 3 a signature (frames: key blob, signature blob; the rest is the signed data). A key that
// decodes must render its line, fingerprint and blob, and its blob must decode to itself again.
#include "FuzzSupport.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SECSHPublicKeyFile.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/publickey/SshPublicKeyFileFactory.h"

namespace {

using namespace quorlin;
using common::SshPublicKey;

void use(SshPublicKey& key) {
    const auto blob = key.getEncoded();
    key.getFingerprint();
    key.getBitLength();
    key.getSigningAlgorithm();
    common::SshKeyUtils::getFormattedKey(key, "comment");
    if (auto* certificate = dynamic_cast<common::OpenSshCertificate*>(&key)) {
        certificate->getValidBefore();
        for (const auto& option : certificate->getCriticalOptions()) option->getName();
        for (const auto& extension : certificate->getExtensions()) extension->getName();
        certificate->getCertifiedKey()->getEncoded();
        certificate->getSignatureKey()->getEncoded();
    }
    fuzz::require(common::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob)->getEncoded() == blob,
                  "a key's blob decodes to the same key");
}

std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const int form = input.byte() % 4;
    fuzz::refusesCleanly([&] {
        switch (form) {
            case 0: use(*common::SshPublicKeyFileFactory::decodeSSH2PublicKey(input.rest())); break;
            case 1: {
                const auto text = bytes(input.rest());
                fuzz::refusesCleanly([&] { use(*common::SshPublicKeyFileFactory::parse(text)->toPublicKey()); });
                use(*common::SshKeyUtils::getPublicKey(std::string(text.begin(), text.end())));
                break;
            }
            case 2: {
                common::SECSHPublicKeyFile file(input.rest());
                file.toString();
                use(*file.toPublicKey());
                break;
            }
            default: {
                auto key = common::SshPublicKeyFileFactory::decodeSSH2PublicKey(input.frame());
                const auto signature = input.frame();
                key->verifySignature(signature, input.rest());
                break;
            }
        }
    });
    return 0;
}
