/*
 * Builds and takes apart the two-INTEGER sequence through the ASN.1 writer and reader;
 * derSequenceOf copies its halves as given, so unsigned magnitudes have to pass through
 * minimalInteger first.
 */
#include "common/ssh/components/vask/DerSignature.h"

#include "common/util/SimpleASNReader.h"
#include "common/util/SimpleASNWriter.h"

namespace quorlin::common::vask {

std::vector<std::uint8_t> minimalInteger(std::span<const std::uint8_t> magnitude) {
    std::size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    // A top bit would read as a negative INTEGER, so 80 becomes 00 80 while 00 7F shrinks to 7F.
    // For zero or empty input i reaches size() and the pad byte is the whole result.
    bool pad = i == magnitude.size() || (magnitude[i] & 0x80);
    std::vector<std::uint8_t> out(magnitude.size() - i + (pad ? 1 : 0), 0);
    for (std::size_t j = i, k = pad ? 1 : 0; j < magnitude.size(); ++j, ++k) out[k] = magnitude[j];
    return out;
}

std::vector<std::uint8_t> derSequenceOf(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
    SimpleASNWriter inner;
    inner.writeByte(0x02);
    inner.writeData(r);
    inner.writeByte(0x02);
    inner.writeData(s);
    SimpleASNWriter out;
    out.writeByte(0x30);
    out.writeData(inner.toByteArray());
    return out.toByteArray();
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> derIntegers(std::span<const std::uint8_t> der) {
    SimpleASNReader reader(der);
    reader.getByte();
    reader.getLength();
    reader.getByte();
    std::vector<std::uint8_t> r = reader.getData();
    reader.getByte();
    std::vector<std::uint8_t> s = reader.getData();
    return {std::move(r), std::move(s)};
}

}  // namespace quorlin::common::vask
