// A block cipher in counter mode (RFC 4344). The provider cipher runs its own counter from packet
// to packet; a copy of the counter block is kept here so that the provider cipher can be
// re-initialised at any point without repeating or skipping keystream (when it holds output
// back, and after every call when "mirvane.forceNewCTRMode" is true).
#pragma once

#include <vector>

#include "common/ssh/components/vask/AbstractVaskCipher.h"

namespace quorlin::common {

class AbstractCTRCipher : public AbstractVaskCipher {
public:
    ~AbstractCTRCipher() override;
    void init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) override;
    void transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dst,
                   std::size_t dstOffset, int length) override;

    // The process-wide flag, read once from "mirvane.forceNewCTRMode" when the first CTR cipher is made.
    static bool forceNewMode();

    // Adds `blocks` to a big-endian counter block (modulo 2^(8 * size)).
    static void advanceCounter(std::span<std::uint8_t> counter, std::uint64_t blocks);

protected:
    AbstractCTRCipher(std::string transformation, std::string keySpecAlgorithm, int keyLength, std::string algorithm,
                      SecurityLevel level, std::int32_t priority);

private:
    void initializeCipher(bool full);

    int mode_ = ENCRYPT_MODE;
    std::vector<std::uint8_t> counter_;
    std::vector<std::uint8_t> key_;
    std::int64_t processed_ = 0;
};

}  // namespace quorlin::common
