#include "common/ssh/components/vask/DerSignature.h"

#include "common/util/Exceptions.h"

namespace quorlin::common::vask {

namespace {

void writeLength(std::vector<std::uint8_t>& out, std::size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
        return;
    }
    int n = len > 0xffffff ? 4 : len > 0xffff ? 3 : len > 0xff ? 2 : 1;
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
}

void writeTagged(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
    out.push_back(tag);
    writeLength(out, content.size());
    for (std::uint8_t b : content) out.push_back(b);
}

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
    std::vector<std::uint8_t> inner;
    writeTagged(inner, 0x02, r);
    writeTagged(inner, 0x02, s);
    std::vector<std::uint8_t> out;
    writeTagged(out, 0x30, inner);
    return out;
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
