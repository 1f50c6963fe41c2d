// A block cipher in cipher-block-chaining mode without padding (RFC 4253 section 6.3). One
// provider cipher serves the instance's whole life; the chaining value is tracked here too so
// that the provider cipher can be flushed and re-initialised at any point without breaking the
// chain (when it holds output back, and after every call when "mirvane.forceNewCBCMode" is true).
#pragma once

#include <vector>

#include "common/ssh/components/vask/AbstractVaskCipher.h"

namespace quorlin::common {

class AbstractCBCCipher : public AbstractVaskCipher {
public:
    ~AbstractCBCCipher() override;
    void init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) override;
    void transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dst,
                   std::size_t dstOffset, int length) override;

    // The process-wide flag, read once from "mirvane.forceNewCBCMode" when the first CBC cipher is made.
    static bool forceNewMode();

protected:
    AbstractCBCCipher(std::string transformation, std::string keySpecAlgorithm, int keyLength, std::string algorithm,
                      SecurityLevel level, std::int32_t priority);

private:
    void initializeCipher(bool full);
    void updateIV(std::span<const std::uint8_t> saved, std::span<std::uint8_t> dst, std::size_t dstOffset, int length);

    int mode_ = ENCRYPT_MODE;
    std::vector<std::uint8_t> iv_;
    std::vector<std::uint8_t> key_;
    std::vector<std::uint8_t> saved_;
};

}  // namespace quorlin::common
