// Told by an IdleStateManager that it has been quiet for long enough.
#pragma once

namespace quorlin::common {

class IdleStateListener {
public:
    virtual ~IdleStateListener() = default;
    // True asks the manager to stop tracking this listener.
    virtual bool idle() = 0;
};

}  // namespace quorlin::common
