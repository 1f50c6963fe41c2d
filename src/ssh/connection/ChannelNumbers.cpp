#include "ssh/connection/ChannelNumbers.h"

namespace quorlin::ssh {

std::int32_t ChannelNumbers::take() {
    if (!returned_.empty()) {
        const std::int32_t id = *returned_.begin();
        returned_.erase(returned_.begin());
        return id;
    }
    if (next_ >= limit_) return -1;
    return next_++;
}

void ChannelNumbers::giveBack(std::int32_t id) {
    if (id < 0 || id >= next_ || returned_.count(id)) return;
    if (id != next_ - 1) {
        returned_.insert(id);
        return;
    }
    // The highest number in use: the unused range grows down over the given-back numbers below.
    --next_;
    while (next_ > 0) {
        auto last = returned_.find(next_ - 1);
        if (last == returned_.end()) break;
        returned_.erase(last);
        --next_;
    }
}

}  // namespace quorlin::ssh
