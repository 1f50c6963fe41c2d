// The process-wide registry of queue names: each name gets the next id (0, 1, 2, ...) once.
#pragma once

#include <string>

namespace quorlin::common {

class ExecutorOperationQueues {
public:
    // IllegalStateException "There is already a queue named <name>" for a name registered before.
    static int generateUniqueQueue(const std::string& name);
};

}  // namespace quorlin::common
