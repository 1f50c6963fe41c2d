// The local channel numbers of a connection, 0 to limit-1, handed out smallest first. Numbers
// never given out are not listed: the pool keeps the next unused number and the numbers given
// back below it, so a limit of thousands costs nothing until channels are opened. Not locked: the
// connection protocol holds its channel table's lock around every call.
#pragma once

#include <cstdint>
#include <set>

namespace quorlin::ssh {

class ChannelNumbers {
public:
    explicit ChannelNumbers(std::int32_t limit) : limit_(limit < 0 ? 0 : limit) {}

    // The smallest free number, now taken; -1 when all limit numbers are taken.
    std::int32_t take();
    // Gives a taken number back (another number, or one given back already, changes nothing).
    void giveBack(std::int32_t id);
    // How many numbers the pool lists (the ones given back below the next unused number).
    std::size_t listed() const { return returned_.size(); }

private:
    const std::int32_t limit_;
    std::int32_t next_ = 0;
    std::set<std::int32_t> returned_;
};

}  // namespace quorlin::ssh
