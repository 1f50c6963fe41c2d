/*
 * Draws 16 random bytes, sets the fixed UUID bits and cuts the 32 hexadecimal digits into groups
 * of 8, 4, 4, 4 and 12.
 */
#include "common/util/Uuid.h"

#include "common/util/SecureRandom.h"
#include "common/util/Text.h"

namespace quorlin::common {
std::string randomUuid() {
    std::uint8_t b[16];
    SecureRandom::nextBytes(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // Leaves 10 as the top two bits, so the fourth group starts with 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string h = text::toHex(b, 16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}
}  // namespace quorlin::common
