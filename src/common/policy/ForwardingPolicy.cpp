#include "common/policy/ForwardingPolicy.h"

namespace quorlin::common {

ForwardingPolicy::ForwardingPolicy() {
    // Both slots share one default validator.
    auto validator = std::make_shared<DefaultForwardingValidator>();
    localValidator_ = validator;
    remoteValidator_ = validator;
}

}  // namespace quorlin::common
