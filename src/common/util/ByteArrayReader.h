// Reader of the SSH-2 data types (RFC 4251 section 5) over a byte array. Every length read from
// the data is checked against what remains before anything is allocated or copied; a field that
// runs past the end of the data is an EOFException, here and in SimpleASNReader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/BigInteger.h"
#include "common/util/UnsignedInteger32.h"
#include "common/util/UnsignedInteger64.h"

namespace quorlin::common {

class ByteArrayReader {
public:
    // Reads the bytes in place; the caller keeps them alive while the reader is used.
    explicit ByteArrayReader(std::span<const std::uint8_t> data);
    ByteArrayReader(const std::uint8_t* data, std::size_t offset, std::size_t length);
    // Takes the bytes over (for temporaries).
    explicit ByteArrayReader(std::vector<std::uint8_t>&& data);
    ByteArrayReader(const ByteArrayReader&) = delete;
    ByteArrayReader& operator=(const ByteArrayReader&) = delete;

    // Next byte as 0..255, or -1 at the end.
    int read();
    // Up to len bytes into buf[off..]; the count, or -1 at the end when len > 0.
    int read(std::uint8_t* buf, std::size_t off, std::size_t len);
    std::size_t available() const { return limit_ - pos_; }
    std::size_t skip(std::size_t n);
    void mark() { mark_ = pos_; }
    void reset() { pos_ = mark_; }
    void close() {}
    std::size_t getPosition() const { return pos_; }
    void setPosition(std::size_t p);
    // The bytes not read yet.
    std::span<const std::uint8_t> remaining() const { return data_.subspan(pos_, limit_ - pos_); }
    std::span<const std::uint8_t> array() const { return data_; }

    // uint32 as 0..4294967295; EOFException without message when the data ends.
    std::int64_t readInt();
    static std::int64_t readInt(std::span<const std::uint8_t> data, std::size_t start);
    UnsignedInteger32 readUINT32();
    UnsignedInteger64 readUINT64();
    // Any non-zero byte is true; at the end of the data, false.
    bool readBoolean();
    void readFully(std::uint8_t* buf, std::size_t off, std::int64_t len, std::size_t bufSize);
    void readFully(std::span<std::uint8_t> buf);
    std::vector<std::uint8_t> readBinaryString();
    // A string field as a view over the reader's own bytes, with the length check of
    // readBinaryString; nothing is copied. The view is valid as long as the bytes the reader reads
    // (for a reader that owns its bytes: as long as the reader).
    std::span<const std::uint8_t> readBinaryStringView();
    // The next n bytes as a view, after checkLength(n).
    std::span<const std::uint8_t> readView(std::size_t n);
    // A reader over the next string field, for nested structures (key and signature blobs): it
    // reads the same bytes in place and cannot read past the field.
    ByteArrayReader readBinaryStringReader();
    std::string readString();
    std::string readString(const std::string& charset);
    BigInteger readBigInteger();
    // Bit count, then (bits + 7) / 8 bytes of unsigned magnitude.
    BigInteger readMPINT32();
    // Raises EOFException "Unexpected length of %d bytes exceeds available data of %d bytes".
    void checkLength(std::int64_t length) const;

    // The process-wide charset of SSH text ("UTF8" at first). An unknown name sets "" and turns
    // encoding off, so that text is read and written as UTF-8. Safe to use from any thread.
    static void setCharsetEncoding(const std::string& charset);
    static std::string getCharsetEncoding();
    static bool isEncode();
    // Text in the process-wide charset, both ways, without taking a lock.
    static std::string decodeText(std::span<const std::uint8_t> bytes);
    static std::string encodeText(std::string_view text);

private:
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::size_t mark_ = 0;
    std::size_t limit_ = 0;
};

// Decodes bytes in the named charset to UTF-8 text (UTF-8, ISO-8859-1 and US-ASCII are known).
std::string decodeCharset(std::span<const std::uint8_t> bytes, const std::string& charset);
std::string encodeCharset(const std::string& text, const std::string& charset);
bool isKnownCharset(const std::string& charset);

}  // namespace quorlin::common
