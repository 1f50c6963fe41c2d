/*
 * Fills in the file-system policy's computed defaults: a size parsed from text and a filter
 * accepting every string.
 */
#include "common/policy/OtherPolicies.h"
#include "common/util/IOUtils.h"

namespace quorlin::common {

FileSystemPolicy::FileSystemPolicy()
    : maxTransferSize_(IOUtils::fromByteSize("16MB")),
      filter_(std::function<bool(const std::string&)>([](const std::string&) { return true; })) {}

}  // namespace quorlin::common
