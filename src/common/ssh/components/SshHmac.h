// The MAC component interface. Sizes are in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ssh/components/SecureComponent.h"

namespace quorlin::common {

class SshHmac : public virtual SshComponent, public virtual SecureComponent {
public:
    // Computes the MAC of one packet (sequence number: an unsigned 32-bit value; only its low 32
    // bits count) over `length` bytes of `data` from `offset`, writing getMacLength() bytes into
    // `output` from `outputOffset`.
    virtual void generate(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset,
                          std::size_t length, std::span<std::uint8_t> output, std::size_t outputOffset) = 0;
    // MAC bytes sent on the wire.
    virtual int getMacLength() const = 0;
    // Key bytes the MAC takes (the transport derives this many).
    virtual int getMacSize() const = 0;
    // Keys the MAC; the material may be longer than getMacSize().
    virtual void init(std::span<const std::uint8_t> keydata) = 0;
    // True for the encrypt-then-MAC variants.
    virtual bool isETM() const = 0;
    // True when the getMacLength() bytes of `mac` from `macOffset` equal the MAC that generate()
    // gives (compared in constant time).
    virtual bool verify(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset,
                        std::size_t length, std::span<const std::uint8_t> mac, std::size_t macOffset) = 0;
};

}  // namespace quorlin::common
