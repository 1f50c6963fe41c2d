// One SSH connection, as common support sees it: it delivers events to its own listeners and
// knows the manager that binds it to the threads working for it.
#pragma once

#include "common/ssh/EventTrigger.h"
#include "common/ssh/SshConnectionManager.h"

namespace quorlin::common {

class SshConnection : public EventTrigger {
public:
    // The manager whose setupConnection / clearConnection the queued tasks call around their work.
    virtual SshConnectionManager& getConnectionManager() = 0;
};

}  // namespace quorlin::common
