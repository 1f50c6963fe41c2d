#include "common/util/ByteArrayReader.h"

#include <cstring>
#include <mutex>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "common/util/Utf8.h"

namespace quorlin::common {
namespace {
struct CharsetSetting {
    std::string name;
    bool encode;
};
CharsetSetting& charsetSetting() {
    static CharsetSetting s{"UTF8", true};
    return s;
}
std::string normalizeCharset(const std::string& c) {
    std::string u = text::toUpperAscii(c);
    if (u == "UTF8" || u == "UTF-8") return "UTF-8";
    if (u == "ISO-8859-1" || u == "ISO8859_1" || u == "LATIN1" || u == "ISO-LATIN-1") return "ISO-8859-1";
    if (u == "US-ASCII" || u == "ASCII") return "US-ASCII";
    return "";
}
}  // namespace

bool isKnownCharset(const std::string& charset) { return !normalizeCharset(charset).empty(); }

std::string decodeCharset(std::span<const std::uint8_t> bytes, const std::string& charset) {
    std::string n = normalizeCharset(charset);
    if (n == "ISO-8859-1") return utf8::fromLatin1(bytes);
    if (n == "US-ASCII") {
        std::string out;
        for (auto b : bytes) {
            if (b < 0x80)
                out += static_cast<char>(b);
            else
                out += "\xEF\xBF\xBD";
        }
        return out;
    }
    return utf8::decodeLenient(bytes);
}

std::string encodeCharset(const std::string& t, const std::string& charset) {
    std::string n = normalizeCharset(charset);
    if (n == "ISO-8859-1") return utf8::toLatin1(t);
    if (n == "US-ASCII") {
        std::string latin = utf8::toLatin1(t);
        for (auto& c : latin)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        return latin;
    }
    return utf8::encodeLenient(t);
}

ByteArrayReader::ByteArrayReader(std::span<const std::uint8_t> data) : data_(data), limit_(data.size()) {}

ByteArrayReader::ByteArrayReader(const std::uint8_t* data, std::size_t offset, std::size_t length)
    : data_(data + offset, length), limit_(length) {}

ByteArrayReader::ByteArrayReader(std::vector<std::uint8_t>&& data)
    : owned_(std::move(data)), data_(owned_), limit_(owned_.size()) {}

void ByteArrayReader::setPosition(std::size_t p) {
    if (p > limit_) throw IndexOutOfBoundsException("Position beyond the data");
    pos_ = p;
}

int ByteArrayReader::read() { return pos_ < limit_ ? data_[pos_++] : -1; }

int ByteArrayReader::read(std::uint8_t* buf, std::size_t off, std::size_t len) {
    if (len == 0) return 0;
    if (pos_ >= limit_) return -1;
    std::size_t n = std::min(len, limit_ - pos_);
    std::memcpy(buf + off, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
}

std::size_t ByteArrayReader::skip(std::size_t n) {
    std::size_t k = std::min(n, limit_ - pos_);
    pos_ += k;
    return k;
}

void ByteArrayReader::checkLength(std::int64_t length) const {
    auto avail = static_cast<std::int64_t>(available());
    if (length > avail)
        throw IOException(text::format("Unexpected length of %lld bytes exceeds available data of %lld bytes",
                                       static_cast<long long>(length), static_cast<long long>(avail)));
}

std::int64_t ByteArrayReader::readInt() {
    std::int64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int b = read();
        if (b < 0) throw EOFException();
        v = (v << 8) | b;
    }
    return v;
}

std::int64_t ByteArrayReader::readInt(std::span<const std::uint8_t> data, std::size_t start) {
    if (start > data.size() || data.size() - start < 4) throw IndexOutOfBoundsException();
    return (std::int64_t(data[start]) << 24) | (std::int64_t(data[start + 1]) << 16) |
           (std::int64_t(data[start + 2]) << 8) | std::int64_t(data[start + 3]);
}

UnsignedInteger32 ByteArrayReader::readUINT32() { return UnsignedInteger32(readInt()); }

UnsignedInteger64 ByteArrayReader::readUINT64() {
    std::uint8_t b[8];
    readFully(b);
    return UnsignedInteger64(std::span<const std::uint8_t>(b, 8));
}

bool ByteArrayReader::readBoolean() {
    int b = read();
    return b > 0;
}

void ByteArrayReader::readFully(std::uint8_t* buf, std::size_t off, std::int64_t len, std::size_t bufSize) {
    if (len < 0) throw IndexOutOfBoundsException();
    checkLength(len);
    if (off > bufSize || static_cast<std::size_t>(len) > bufSize - off) throw IndexOutOfBoundsException();
    std::size_t n = static_cast<std::size_t>(len);
    std::size_t copied = 0;
    while (copied < n) {
        int r = read(buf, off + copied, n - copied);
        if (r < 0)
            throw EOFException("Could not read number of bytes requested: " + std::to_string(n) + ", got " +
                               std::to_string(copied) + " into buffer size " + std::to_string(bufSize) +
                               " at offset " + std::to_string(off));
        copied += static_cast<std::size_t>(r);
    }
}

void ByteArrayReader::readFully(std::span<std::uint8_t> buf) {
    readFully(buf.data(), 0, static_cast<std::int64_t>(buf.size()), buf.size());
}

std::vector<std::uint8_t> ByteArrayReader::readBinaryString() {
    std::int64_t len = readInt();
    checkLength(len);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
    readFully(out);
    return out;
}

std::string ByteArrayReader::readString() { return readString(getCharsetEncoding()); }

std::string ByteArrayReader::readString(const std::string& charset) {
    std::int64_t len = readInt();
    checkLength(len);
    auto view = data_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return isEncode() ? decodeCharset(view, charset) : utf8::decodeLenient(view);
}

BigInteger ByteArrayReader::readBigInteger() {
    std::int64_t len = readInt();
    checkLength(len);
    auto view = data_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return BigInteger::fromTwosComplement(view);
}

BigInteger ByteArrayReader::readMPINT32() {
    std::int64_t bits = readInt();
    std::int64_t bytes = (bits + 7) / 8;
    checkLength(bytes);
    auto view = data_.subspan(pos_, static_cast<std::size_t>(bytes));
    pos_ += static_cast<std::size_t>(bytes);
    return BigInteger::fromUnsigned(view);
}

void ByteArrayReader::setCharsetEncoding(const std::string& charset) {
    auto& s = charsetSetting();
    if (isKnownCharset(charset)) {
        s.name = charset;
        s.encode = true;
    } else {
        s.name = "";
        s.encode = false;
    }
}

std::string ByteArrayReader::getCharsetEncoding() { return charsetSetting().name; }
bool ByteArrayReader::isEncode() { return charsetSetting().encode; }

}  // namespace quorlin::common
