// Private key files from the fuzzer, in every format the factory recognises: OpenSSH
// ("openssh-key-v1" and the traditional PEM bodies), the SSH2 encrypted format, the library's own
// format and PuTTY versions 2 and 3. The first byte picks the passphrase ("fuzzpass", none, or empty);
// the rest is the file. The key derivations are bounded low, so that encrypted inputs stay quick.
// A key that is read must write to an OpenSSH file and read back to the same public key (all but
// the RSA keys of modulus and private exponent alone, which the SSH2, own and PuTTY formats give
// and the OpenSSH format cannot hold).
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "common/publickey/OpenSSHPrivateKeyFile.h"
#include "common/publickey/QuorlinPrivateKeyFile.h"
#include "common/publickey/SSHCOMPrivateKeyFile.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/putty/PuTTYPrivateKeyFile.h"
#include "common/ssh/components/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/SystemProperties.h"

namespace {

using namespace quorlin;
using common::SystemProperties;

// The CBC ciphers these formats need, which the default registry leaves off (as an application
// that reads such files enables them).
const common::ComponentFactory<common::SshCipher>& cbcCiphers() {
    static const auto* ciphers = [] {
        auto* c = new common::ComponentFactory<common::SshCipher>();
        c->add(std::make_shared<common::TripleDesCbc::TripleDesCbcFactory>());
        c->add(std::make_shared<common::AES256Cbc::AES256CbcFactory>());
        return c;
    }();
    return *ciphers;
}

common::SshKeyPair read(common::SshPrivateKeyFile& file, const std::optional<std::string>& passphrase) {
    if (auto* f = dynamic_cast<common::SSHCOMPrivateKeyFile*>(&file)) return f->toKeyPair(passphrase, cbcCiphers());
    if (auto* f = dynamic_cast<common::QuorlinPrivateKeyFile*>(&file)) return f->toKeyPair(passphrase, cbcCiphers());
    if (auto* f = dynamic_cast<common::PuTTYPrivateKeyFile*>(&file)) return f->toKeyPair(passphrase, cbcCiphers());
    return file.toKeyPair(passphrase);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SystemProperties::set(common::OpenSSHPrivateKeyFile::MAX_BCRYPT_ROUNDS_PROPERTY, "1");
    SystemProperties::set(common::PuTTYPrivateKeyFile::kMaxMemoryProperty, "256");
    SystemProperties::set(common::PuTTYPrivateKeyFile::kMaxPassesProperty, "4");
    SystemProperties::set(common::PuTTYPrivateKeyFile::kMaxParallelismProperty, "4");
    SystemProperties::set(common::PuTTYPrivateKeyFile::kMaxCostProperty, "512");
    cbcCiphers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const int choice = input.byte() % 3;
    const std::optional<std::string> passphrase =
        choice == 0 ? std::optional<std::string>("fuzzpass") : choice == 1 ? std::nullopt : std::optional<std::string>("");
    const auto rest = input.rest();
    const std::vector<std::uint8_t> text(rest.begin(), rest.end());
    std::optional<common::SshKeyPair> pair;
    fuzz::refusesCleanly([&] {
        auto file = common::SshPrivateKeyFileFactory::parse(text);
        pair = read(*file, passphrase);
    });
    // A file of no keys reads as a pair of neither key.
    if (!pair || !pair->getPublicKey() || dynamic_cast<const common::Ssh2RsaPrivateKey*>(pair->getPrivateKey().get()))
        return 0;
    const auto blob = pair->getPublicKey()->getEncoded();
    // Written without a passphrase, so that no key derivation runs.
    auto written = common::SshPrivateKeyFileFactory::create(*pair, "", "comment");
    auto again = common::SshPrivateKeyFileFactory::parse(written->getFormattedKey())->toKeyPair(std::nullopt);
    fuzz::require(again.getPublicKey()->getEncoded() == blob, "a key read writes and reads back to itself");
    return 0;
}
