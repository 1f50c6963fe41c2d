// Gives access to the executor on which the ordered task queues run.
#pragma once

namespace quorlin::common {

class ExecutorService;

class ExecutorServiceProvider {
public:
    virtual ~ExecutorServiceProvider() = default;
    virtual ExecutorService& getExecutorService() = 0;
};

}  // namespace quorlin::common
