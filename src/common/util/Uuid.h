#pragma once

#include <string>

namespace quorlin::common {
// A random (version 4) UUID in its 36-character lower-case text form.
std::string randomUuid();
}  // namespace quorlin::common
