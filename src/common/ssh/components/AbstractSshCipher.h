// Common base of every cipher: holds the wire name, security level and priority.
#pragma once

#include <cstdint>
#include <string>

#include "common/ssh/components/SshCipher.h"

namespace quorlin::common {

class AbstractSshCipher : public SshCipher {
public:
    std::string getAlgorithm() const override { return algorithm_; }
    std::int32_t getPriority() const override { return priority_; }
    SecurityLevel getSecurityLevel() const override { return securityLevel_; }
    int getMacLength() const override { return 0; }
    bool isMAC() const override { return false; }

protected:
    AbstractSshCipher(std::string algorithm, SecurityLevel level, std::int32_t priority = 0)
        : algorithm_(std::move(algorithm)), securityLevel_(level), priority_(priority) {}

    // Raises IllegalStateException when `length` bytes do not fit the source or the destination
    // after their offsets (the messages quote the whole buffer sizes).
    static void checkBuffers(std::span<const std::uint8_t> src, std::size_t srcOffset,
                             std::span<std::uint8_t> dst, std::size_t dstOffset, int length);

private:
    const std::string algorithm_;
    const SecurityLevel securityLevel_;
    const std::int32_t priority_;
};

}  // namespace quorlin::common
