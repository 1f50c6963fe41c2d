#include "common/policy/OtherPolicies.h"

namespace quorlin::common {

FileSystemPolicy::FileSystemPolicy()
    : maxTransferSize_(16000000),  // "16MB" in powers of 1000
      filter_(std::function<bool(const std::string&)>([](const std::string&) { return true; })) {}

}  // namespace quorlin::common
