// Settings objects that an SSH context keeps, one per policy class.
#pragma once

#include <cstdint>

namespace quorlin::common {

// Common type of every policy object held by a context.
class Policy {
public:
    virtual ~Policy() = default;
};

// Base of the permission policies: one 64-bit set of permission bits, empty unless a subclass
// sets bits when it is constructed.
class Permissions : public Policy {
public:
    std::uint64_t getPermissions() const noexcept { return permissions_; }
    // True when every bit of the mask is set.
    bool check(std::uint64_t mask) const noexcept { return (permissions_ & mask) == mask; }

protected:
    Permissions() = default;
    explicit Permissions(std::uint64_t bits) : permissions_(bits) {}
    void add(std::uint64_t mask) noexcept { permissions_ |= mask; }
    void remove(std::uint64_t mask) noexcept { permissions_ &= ~mask; }

private:
    std::uint64_t permissions_ = 0;
};

}  // namespace quorlin::common
