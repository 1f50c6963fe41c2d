// Raised when no agent address is known (SSH_AUTH_SOCK is not set).
#pragma once

#include "common/util/Exceptions.h"

namespace quorlin::agent {

// An error of its own, not an I/O error: there is nothing to connect to.
QUORLIN_DECLARE_ERROR(AgentNotAvailableException, common::Exception)

}  // namespace quorlin::agent
