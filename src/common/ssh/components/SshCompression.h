// The compression component interface. Compression methods carry no priority or level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/ssh/components/SecureComponent.h"

namespace quorlin::common {

class SshCompression : public virtual SshComponent {
public:
    static constexpr int INFLATER = 0;  // incoming data
    static constexpr int DEFLATER = 1;  // outgoing data

    virtual std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, std::size_t start,
                                               std::size_t length) = 0;
    // getAlgorithm() from Component.
    virtual void init(int mode, int level) = 0;
    virtual bool isDelayedUntilAuthenticated() const { return false; }
    virtual std::vector<std::uint8_t> uncompress(std::span<const std::uint8_t> data, std::size_t start,
                                                 std::size_t length) = 0;
};

}  // namespace quorlin::common
