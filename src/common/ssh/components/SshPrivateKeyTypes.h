// Marker interfaces of the private keys, by algorithm: a private key class carries one of them
// beside its SshPrivateKey base, so callers can ask what kind of key they hold.
#pragma once

namespace quorlin::common {

class SshRsaPrivateKey {
public:
    virtual ~SshRsaPrivateKey() = default;
};
class SshRsaPrivateCrtKey {
public:
    virtual ~SshRsaPrivateCrtKey() = default;
};
class SshDsaPrivateKey {
public:
    virtual ~SshDsaPrivateKey() = default;
};
class SshEd25519PrivateKey {
public:
    virtual ~SshEd25519PrivateKey() = default;
};

}  // namespace quorlin::common
