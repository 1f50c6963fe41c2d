// The key types that ssh-keygen makes and the library reads, for the interop tests of keys.
#pragma once

namespace quorlin::test {

struct KeygenKeyType {
    const char* type;  // ssh-keygen -t
    const char* bits;  // ssh-keygen -b
    const char* name;  // the SSH algorithm name of the key
};

inline constexpr KeygenKeyType kKeygenKeyTypes[] = {
    {"rsa", "2048", "ssh-rsa"},
    {"dsa", "1024", "ssh-dss"},
    {"ecdsa", "256", "ecdsa-sha2-nistp256"},
    {"ecdsa", "384", "ecdsa-sha2-nistp384"},
    {"ecdsa", "521", "ecdsa-sha2-nistp521"},
    {"ed25519", "256", "ssh-ed25519"},
};

}  // namespace quorlin::test
