/*
 * Bounds check for cipher transforms, raising an error before a range would run past either
 * buffer.
 */
#include "common/ssh/components/AbstractSshCipher.h"

#include "common/util/Exceptions.h"

namespace quorlin::common {

void AbstractSshCipher::checkBuffers(std::span<const std::uint8_t> src, std::size_t srcOffset,
                                     std::span<std::uint8_t> dst, std::size_t dstOffset, int length) {
    // A negative length turns into a huge unsigned value and fails the check below.
    const auto len = static_cast<std::size_t>(length);
    // Testing the offset first keeps the subtraction from wrapping; 32 bytes at offset 16 allow
    // length 16, not 17.
    if (srcOffset > src.size() || len > src.size() - srcOffset)
        throw IllegalStateException("Input buffer of " + std::to_string(src.size()) +
                                    " bytes is too small for requested transform length " + std::to_string(length));
    if (dstOffset > dst.size() || len > dst.size() - dstOffset)
        throw IllegalStateException("Output buffer of " + std::to_string(dst.size()) +
                                    " bytes is too small for requested transform length " + std::to_string(length));
}

}  // namespace quorlin::common
