#include "ssh/connection/ConnectionLoggingContext.h"

namespace quorlin::ssh {

// Per-connection log files are opened and closed here once they exist.
void ConnectionLoggingContext::open(Connection&) { (void)manager_; }

void ConnectionLoggingContext::close(Connection&) {}

}  // namespace quorlin::ssh
