// The DER form of DSA and ECDSA signatures (SEQUENCE of INTEGER r, INTEGER s) that the
// cryptography provider speaks, to and from the integer halves of the SSH forms.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quorlin::common::vask {

// Minimal two's-complement form of an unsigned big-endian magnitude: leading zeros dropped,
// one 0x00 in front of a top bit; zero gives the single byte 0x00.
std::vector<std::uint8_t> minimalInteger(std::span<const std::uint8_t> magnitude);
// SEQUENCE { INTEGER r, INTEGER s } from the INTEGER contents given.
std::vector<std::uint8_t> derSequenceOf(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);
// The two INTEGER contents of a DER signature; tags are skipped, not compared. Lengths that run
// past the data raise EOFException (SimpleASNReader).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> derIntegers(std::span<const std::uint8_t> der);

}  // namespace quorlin::common::vask
