// The digest component interface. Digests have no priority and no security level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorlin::common {

class BigInteger;

class Digest {
public:
    virtual ~Digest() = default;
    virtual void putBytes(std::span<const std::uint8_t> bytes) = 0;
    virtual void putBytes(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length) = 0;
    virtual void putByte(std::uint8_t b) = 0;
    // The SSH uint32: 4 bytes, most significant first.
    virtual void putInt(std::int32_t v) = 0;
    // The SSH string: uint32 byte count of the UTF-8 text, then the bytes.
    virtual void putString(std::string_view text) = 0;
    // The SSH mpint (as ByteArrayWriter::writeBigInteger writes it).
    virtual void putBigInteger(const BigInteger& v) = 0;
    // The digest of everything fed since creation or the last doFinal()/reset(); starts over.
    virtual std::vector<std::uint8_t> doFinal() = 0;
    virtual void reset() = 0;
};

}  // namespace quorlin::common
