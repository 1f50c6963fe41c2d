// The check a client applies to the server's host key before the connection may go on.
#pragma once

#include <string>

namespace quorlin::common {

class SshPublicKey;

class HostKeyVerification {
public:
    virtual ~HostKeyVerification() = default;
    // The host name is "[host]:port" for ports other than 22. True accepts the key.
    virtual bool verifyHost(const std::string& host, const SshPublicKey& key) = 0;
};

}  // namespace quorlin::common
