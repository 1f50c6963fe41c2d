// The registry of live connections, as common support sees it: the binding of a connection to the
// thread that works for it.
#pragma once

#include <memory>

namespace quorlin::common {

class SshConnection;

class SshConnectionManager {
public:
    virtual ~SshConnectionManager() = default;
    // Makes the connection the calling thread's current connection (and binds its logging context).
    virtual void setupConnection(const std::shared_ptr<SshConnection>& connection) = 0;
    // Removes both bindings of the calling thread.
    virtual void clearConnection() = 0;
    // The connection bound to the calling thread, or null.
    virtual std::shared_ptr<SshConnection> getCurrentConnection() = 0;
};

}  // namespace quorlin::common
