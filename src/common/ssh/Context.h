// The SSH context as common support sees it: the owner of the executor that the queues run on.
#pragma once

#include "common/ssh/ExecutorServiceProvider.h"

namespace quorlin::common {

class Context : public ExecutorServiceProvider {};

}  // namespace quorlin::common
