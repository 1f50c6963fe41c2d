/*
 * Reads SSH fields by moving a position through a bounded range of bytes, and converts text
 * between UTF-8 and the configured charset. A string-like field takes its length from readInt and
 * its bytes from readView, which checks the length before it moves; the copying, text and number
 * readers build on that view. When a field turns out too long, its length prefix has already been
 * consumed, so a caller that wants to retry must restore the position itself. The charset setting
 * is shared by the whole process and also serves ByteArrayWriter, so both directions use the same
 * one.
 */
#include "common/util/ByteArrayReader.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "common/util/Utf8.h"

namespace quorlin::common {
namespace {

// Unknown has two uses: it is the result for an unrecognised name, and in the setting it means
// that encoding is off. Both conversions below treat it as UTF-8.
enum class Charset { Unknown, Utf8, Latin1, Ascii };

// Names are compared in upper case, so "utf-8" and "Latin1" match as well.
Charset charsetOf(const std::string& c) {
    std::string u = text::toUpperAscii(c);
    if (u == "UTF8" || u == "UTF-8") return Charset::Utf8;
    if (u == "ISO-8859-1" || u == "ISO8859_1" || u == "LATIN1" || u == "ISO-LATIN-1") return Charset::Latin1;
    if (u == "US-ASCII" || u == "ASCII") return Charset::Ascii;
    return Charset::Unknown;
}

// The process-wide setting: the name as given under a lock, and the charset it stands for as an
// atomic, so that reading and writing text never takes the lock. Unknown means encoding is off.
struct CharsetSetting {
    std::mutex mutex;
    std::string name = "UTF8";
    std::atomic<Charset> charset{Charset::Utf8};
};

CharsetSetting& charsetSetting() {
    // Built on first use, so it is ready even for a call made during another file's static
    // initialisation.
    static CharsetSetting s;
    return s;
}

std::string decode(std::span<const std::uint8_t> bytes, Charset charset) {
    if (charset == Charset::Latin1) return utf8::fromLatin1(bytes);
    if (charset == Charset::Ascii) {
        std::string out;
        // ASCII has no meaning for bytes from 0x80 up, so each of them becomes one U+FFFD, written
        // as three UTF-8 bytes. The result can thus be longer than the input: 41 E9 gives "A" and
        // one replacement character.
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

std::string encode(std::string_view t, Charset charset) {
    if (charset == Charset::Latin1) return utf8::toLatin1(t);
    if (charset == Charset::Ascii) {
        // Going through Latin-1 first turns U+00E9, two bytes in UTF-8, into the single byte E9,
        // so it is replaced by one "?" and not two.
        std::string latin = utf8::toLatin1(t);
        for (auto& c : latin)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        return latin;
    }
    return utf8::encodeLenient(t);
}

}  // namespace

bool isKnownCharset(const std::string& charset) { return charsetOf(charset) != Charset::Unknown; }

// An unrecognised charset name is not an error here or in encodeCharset: the text is handled as
// UTF-8. Callers that must tell the difference ask isKnownCharset first.
std::string decodeCharset(std::span<const std::uint8_t> bytes, const std::string& charset) {
    return decode(bytes, charsetOf(charset));
}

std::string encodeCharset(const std::string& t, const std::string& charset) { return encode(t, charsetOf(charset)); }

ByteArrayReader::ByteArrayReader(std::span<const std::uint8_t> data) : data_(data), limit_(data.size()) {}

// The view starts at offset, so positions and array() count from there and not from the start of
// data.
ByteArrayReader::ByteArrayReader(const std::uint8_t* data, std::size_t offset, std::size_t length)
    : data_(data + offset, length), limit_(length) {}

// Relies on owned_ being declared before data_: the bytes are moved in first, and only then does
// data_ point at them. Swapping the two members would leave the view on an empty vector.
ByteArrayReader::ByteArrayReader(std::vector<std::uint8_t>&& data)
    : owned_(std::move(data)), data_(owned_), limit_(owned_.size()) {}

void ByteArrayReader::setPosition(std::size_t p) {
    // The position just past the last byte is allowed; reading there reports the end.
    if (p > limit_) throw IndexOutOfBoundsException("Position beyond the data");
    pos_ = p;
}

int ByteArrayReader::read() { return pos_ < limit_ ? data_[pos_++] : -1; }

int ByteArrayReader::read(std::uint8_t* buf, std::size_t off, std::size_t len) {
    // Tested before the end of the data, so a request for nothing returns 0 there and not -1.
    if (len == 0) return 0;
    if (pos_ >= limit_) return -1;
    std::size_t n = std::min(len, limit_ - pos_);
    std::memcpy(buf + off, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
}

std::size_t ByteArrayReader::skip(std::size_t n) {
    // The subtraction cannot wrap, because every method that moves pos_ keeps it at or below
    // limit_. A request for more than is left moves to the end and returns the smaller count.
    std::size_t k = std::min(n, limit_ - pos_);
    pos_ += k;
    return k;
}

namespace {
[[noreturn]] void throwShortField(unsigned long long requested, std::size_t available) {
    throw EOFException(text::format("Unexpected length of %llu bytes exceeds available data of %llu bytes", requested,
                                    static_cast<unsigned long long>(available)));
}
}  // namespace

void ByteArrayReader::checkLength(std::int64_t length) const {
    // A negative length passes this test; readFully rejects it before calling.
    if (length > 0 && static_cast<std::uint64_t>(length) > available())
        throwShortField(static_cast<unsigned long long>(length), available());
}

std::int64_t ByteArrayReader::readInt() {
    // Held in 64 bits so that FF FF FF FF comes out as 4294967295 and not -1. 00 00 01 02 gives
    // 258. If the data ends early, the bytes read so far stay consumed.
    std::int64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int b = read();
        if (b < 0) throw EOFException();
        v = (v << 8) | b;
    }
    return v;
}

std::int64_t ByteArrayReader::readInt(std::span<const std::uint8_t> data, std::size_t start) {
    // Checking start first keeps the subtraction from wrapping, and avoids start + 4, which could
    // overflow.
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
    // All checks come before the first copied byte, so a refused call changes neither the buffer
    // nor the position. With a buffer of 10 and off 8, a len of 3 exceeds the 2 bytes of room and
    // is rejected.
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

std::span<const std::uint8_t> ByteArrayReader::readView(std::size_t n) {
    // Compares n with what is left instead of adding it to pos_, which could overflow. On failure
    // the position stays where it was.
    if (n > available()) throwShortField(n, available());
    auto view = data_.subspan(pos_, n);
    pos_ += n;
    return view;
}

std::span<const std::uint8_t> ByteArrayReader::readBinaryStringView() {
    // 00 00 00 03 61 62 63 yields a view of the last three bytes and moves the position by 7.
    return readView(static_cast<std::size_t>(readInt()));
}

ByteArrayReader ByteArrayReader::readBinaryStringReader() { return ByteArrayReader(readBinaryStringView()); }

std::vector<std::uint8_t> ByteArrayReader::readBinaryString() {
    auto view = readBinaryStringView();
    return std::vector<std::uint8_t>(view.begin(), view.end());
}

std::string ByteArrayReader::readString() { return decodeText(readBinaryStringView()); }

std::string ByteArrayReader::readString(const std::string& charset) {
    auto view = readBinaryStringView();
    // The charset argument counts only while the process-wide encoding is on; otherwise the field
    // is read as UTF-8 whatever was asked for.
    return isEncode() ? decodeCharset(view, charset) : utf8::decodeLenient(view);
}

// A field holding 00 80 is 128, while 80 alone is -128. An empty field is zero, which is how
// writeBigInteger stores it.
BigInteger ByteArrayReader::readBigInteger() { return BigInteger::fromTwosComplement(readBinaryStringView()); }

BigInteger ByteArrayReader::readMPINT32() {
    std::int64_t bits = readInt();
    // Rounds the bit count up to whole bytes: 9 bits take 2 bytes, and 0 bits take none and give
    // zero. The sum is done in 64 bits, so adding 7 cannot overflow even for the largest count.
    return BigInteger::fromUnsigned(readView(static_cast<std::size_t>((bits + 7) / 8)));
}

void ByteArrayReader::setCharsetEncoding(const std::string& charset) {
    auto& s = charsetSetting();
    Charset c = charsetOf(charset);
    // Name and charset change under one lock, so two concurrent setters cannot leave one's name
    // beside the other's charset.
    std::lock_guard lock(s.mutex);
    s.name = c == Charset::Unknown ? "" : charset;
    // Relaxed order is enough, as readers use this value alone and no other data is published
    // through it.
    s.charset.store(c, std::memory_order_relaxed);
}

std::string ByteArrayReader::getCharsetEncoding() {
    auto& s = charsetSetting();
    std::lock_guard lock(s.mutex);
    return s.name;
}

bool ByteArrayReader::isEncode() {
    return charsetSetting().charset.load(std::memory_order_relaxed) != Charset::Unknown;
}

std::string ByteArrayReader::decodeText(std::span<const std::uint8_t> bytes) {
    // The setting is loaded once per call, so a change made meanwhile by another thread cannot
    // split one text between two charsets.
    return decode(bytes, charsetSetting().charset.load(std::memory_order_relaxed));
}

std::string ByteArrayReader::encodeText(std::string_view text) {
    return encode(text, charsetSetting().charset.load(std::memory_order_relaxed));
}

}  // namespace quorlin::common
