#include "common/ssh/components/vask/DerSignature.h"

#include "common/util/Exceptions.h"
#include "common/util/SimpleASNWriter.h"

namespace quorlin::common::vask {

namespace {

struct Cursor {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
    std::uint8_t byte() {
        if (pos >= data.size()) throw IndexOutOfBoundsException("DER data ends early");
        return data[pos++];
    }
    std::size_t length() {
        std::uint8_t first = byte();
        if (first < 0x80) return first;
        int n = first & 0x7f;
        if (n > 4) throw IndexOutOfBoundsException("DER length too long");
        std::size_t len = 0;
        for (int i = 0; i < n; ++i) len = (len << 8) | byte();
        return len;
    }
    std::vector<std::uint8_t> content() {
        std::size_t len = length();
        if (len > data.size() - pos) throw IndexOutOfBoundsException("DER content runs past its end");
        std::vector<std::uint8_t> v(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + len));
        pos += len;
        return v;
    }
};

}  // namespace

std::vector<std::uint8_t> minimalInteger(std::span<const std::uint8_t> magnitude) {
    std::size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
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
    Cursor c{der};
    c.byte();
    c.length();
    c.byte();
    std::vector<std::uint8_t> r = c.content();
    c.byte();
    std::vector<std::uint8_t> s = c.content();
    return {std::move(r), std::move(s)};
}

}  // namespace quorlin::common::vask
