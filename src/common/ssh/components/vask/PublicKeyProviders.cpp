// Public-key provider list, in provider order: the certificate types (ECDSA 256/384/521,
// Ed25519, RSA, RSA SHA-256, RSA SHA-512), then "ssh-dss", ECDSA 256/384/521, "ssh-rsa",
// "rsa-sha2-256", "rsa-sha2-512", "ssh-ed448", "ssh-ed25519".
#include "common/ssh/components/OpenSshEcdsaCertificate.h"
#include "common/ssh/components/OpenSshEd25519Certificate.h"
#include "common/ssh/components/OpenSshRsaCertificate.h"
#include "common/ssh/components/Ssh2DsaPublicKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/Ssh2RsaPublicKey.h"
#include "common/ssh/components/vask/ProviderLists.h"
#include "common/ssh/components/vask/SshEd25519PublicKeyVask.h"
#include "common/ssh/components/vask/SshEd448PublicKeyVask.h"

namespace quorlin::common {

// Hands out the public-key makers as one table that is built on the first call and then shared by
// reference for the rest of the program. C++ guarantees that the static is initialised once even
// if several threads make the first call together. The entries are plain function pointers, so
// building the table creates no factory; that happens when VaskComponentManager's fill calls each
// maker and tests the result.
const std::vector<FactoryMaker<SshPublicKey>>& ProviderLists::publicKeys() {
    // Order matters: fill offers the factories to the registry from top to bottom, so moving a
    // line changes the order of registration. A new entry needs a factory that make_shared can
    // build without arguments and whose component_type is SshPublicKey, otherwise the pointer does
    // not convert to FactoryMaker.
    static const std::vector<FactoryMaker<SshPublicKey>> list = {
        &makeFactory<OpenSshEcdsaSha2Nist256Certificate::OpenSshEcdsaSha2Nist256CertificateFactory>,
        &makeFactory<OpenSshEcdsaSha2Nist384Certificate::OpenSshEcdsaSha2Nist384CertificateFactory>,
        &makeFactory<OpenSshEcdsaSha2Nist521Certificate::OpenSshEcdsaSha2Nist521CertificateFactory>,
        &makeFactory<OpenSshEd25519Certificate::OpenSshEd25519CertificateFactory>,
        &makeFactory<OpenSshRsaCertificate::OpenSshRsaCertificateFactory>,
        &makeFactory<OpenSshRsaSha256Certificate::OpenSshRsaSha256CertificateFactory>,
        &makeFactory<OpenSshRsaSha512Certificate::OpenSshRsaSha512CertificateFactory>,
        &makeFactory<Ssh2DsaPublicKey::Ssh2DsaPublicKeyFactory>,
        &makeFactory<Ssh2EcdsaSha2Nist256PublicKey::Ssh2EcdsaSha2Nist256PublicKeyFactory>,
        &makeFactory<Ssh2EcdsaSha2Nist384PublicKey::Ssh2EcdsaSha2Nist384PublicKeyFactory>,
        &makeFactory<Ssh2EcdsaSha2Nist521PublicKey::Ssh2EcdsaSha2Nist521PublicKeyFactory>,
        &makeFactory<Ssh2RsaPublicKey::Ssh2RsaPublicKeyFactory>,
        &makeFactory<Ssh2RsaPublicKeySHA256::Ssh2RsaPublicKeySHA256Factory>,
        &makeFactory<Ssh2RsaPublicKeySHA512::Ssh2RsaPublicKeySHA512Factory>,
        &makeFactory<SshEd448PublicKeyVask::SshEd448PublicKeyVaskFactory>,
        &makeFactory<SshEd25519PublicKeyVask::SshEd25519PublicKeyVaskFactory>,
    };
    return list;
}

}  // namespace quorlin::common
