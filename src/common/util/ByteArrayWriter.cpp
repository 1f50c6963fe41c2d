/*
 * Builds SSH messages by appending encoded fields to a growable buffer. The vector's size is the
 * capacity and count_ marks how much of it is written; the field writers end in one of the basic
 * write methods, which call ensure for room first. Since the contents may include key material,
 * used bytes are wiped before the buffer is grown, reset or destroyed. Text is encoded with the
 * charset setting held by ByteArrayReader.
 */
#include "common/util/ByteArrayWriter.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/util/ByteArrayReader.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "common/util/Utf8.h"

namespace quorlin::common {

ByteArrayWriter::ByteArrayWriter() : buf_(32) {}
ByteArrayWriter::ByteArrayWriter(std::size_t initialCapacity) : buf_(initialCapacity ? initialCapacity : 32) {}

ByteArrayWriter::ByteArrayWriter(ByteArrayWriter&& other) noexcept
    : buf_(std::move(other.buf_)), count_(other.count_) {
    // Leaves the source empty with a count of zero, so its destructor does not wipe bytes it no
    // longer has. It can still be written to, since ensure allocates at least 32 bytes.
    other.buf_.clear();
    other.count_ = 0;
}

ByteArrayWriter::~ByteArrayWriter() {
    // Wiping count_ bytes is enough, because reset wipes what it gives up before setting the count
    // to zero.
    if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), count_);
}

void ByteArrayWriter::ensure(std::size_t extra) {
    std::size_t need = count_ + extra;
    // A sum smaller than count_ means that the addition wrapped around.
    if (need < count_) throw std::bad_alloc();
    if (need <= buf_.size()) return;
    // Doubling keeps repeated small writes cheap: a full 32-byte buffer that needs one more byte
    // grows to 64. A larger need wins, so 100 bytes into an empty 32-byte buffer give 100.
    std::size_t cap = std::max({buf_.size() * 2, need, std::size_t{32}});
    // Grown by hand because a vector resize would free the old storage with its contents still in
    // it. The old bytes are wiped before the swap hands them to the local vector for release.
    std::vector<std::uint8_t> grown(cap);
    if (count_) std::memcpy(grown.data(), buf_.data(), count_);
    OPENSSL_cleanse(buf_.data(), count_);
    buf_.swap(grown);
}

void ByteArrayWriter::write(int b) {
    ensure(1);
    buf_[count_++] = static_cast<std::uint8_t>(b);
}

void ByteArrayWriter::write(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    // The data must not lie in this writer's own buffer, which may be wiped and replaced here
    // before the copy.
    ensure(data.size());
    std::memcpy(buf_.data() + count_, data.data(), data.size());
    count_ += data.size();
}

void ByteArrayWriter::write(const std::uint8_t* data, std::size_t off, std::size_t len) {
    write(std::span<const std::uint8_t>(data + off, len));
}

std::vector<std::uint8_t> ByteArrayWriter::toByteArray() const {
    // Copies only the written part, not the spare capacity. The writer does not wipe this copy, so
    // that is left to the caller.
    return std::vector<std::uint8_t>(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(count_));
}

void ByteArrayWriter::reset() {
    OPENSSL_cleanse(buf_.data(), count_);
    count_ = 0;
}

void ByteArrayWriter::writeBoolean(bool value) { write(value ? 1 : 0); }

void ByteArrayWriter::writeInt(std::int64_t value) {
    // Keeps the low 32 bits, most significant byte first: 258 becomes 00 00 01 02, and -1 becomes
    // FF FF FF FF.
    std::uint32_t v = static_cast<std::uint32_t>(value);
    std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    write(b);
}

void ByteArrayWriter::writeUINT32(const UnsignedInteger32& value) { writeInt(value.longValue()); }

void ByteArrayWriter::writeUINT64(const UnsignedInteger64& value) {
    auto b = value.toByteArray();
    write(b);
}

void ByteArrayWriter::writeUINT64(std::uint64_t value) { writeUINT64(UnsignedInteger64::fromUnsigned(value)); }

namespace {
// The uint32 length field of a string cannot carry 4 GiB or more.
void checkStringLength(std::size_t length) {
    if (length > UINT32_MAX)
        throw IOException("String length of " + std::to_string(length) + " bytes exceeds the maximum of " +
                          std::to_string(UINT32_MAX) + " bytes");
}
}  // namespace

void ByteArrayWriter::writeBinaryString(std::span<const std::uint8_t> data) {
    // Has to come before writeInt, which would cut a length of 4294967296 down to 0. On failure
    // nothing has been written.
    checkStringLength(data.size());
    writeInt(static_cast<std::int64_t>(data.size()));
    write(data);
}

void ByteArrayWriter::writeBinaryString(const std::uint8_t* data, std::size_t off, std::size_t len) {
    // A null pointer is written as an empty string, whatever off and len say.
    if (!data) {
        writeInt(0);
        return;
    }
    writeBinaryString(std::span<const std::uint8_t>(data + off, len));
}

// Encoding never makes a text longer (a replacement "?" stands for at least one byte), so a text
// the length field cannot carry is refused before it is copied.
void ByteArrayWriter::writeString(std::string_view t) {
    checkStringLength(t.size());
    writeBinaryString(text::bytesOf(ByteArrayReader::encodeText(t)));
}

void ByteArrayWriter::writeString(std::string_view t, const std::string& charset) {
    checkStringLength(t.size());
    // Follows the same rule as ByteArrayReader::readString, so a text written with a named charset
    // is read back with it as long as the setting is unchanged.
    std::string enc = ByteArrayReader::isEncode() ? encodeCharset(std::string(t), charset) : utf8::encodeLenient(t);
    writeBinaryString(text::bytesOf(enc));
}

void ByteArrayWriter::writeBigInteger(const BigInteger& value) {
    // Zero is an empty string here, not the single 00 byte that toTwosComplement gives. 128 is
    // written as 00 00 00 02 00 80.
    if (value.isZero()) {
        writeInt(0);
        return;
    }
    // The value may be a private key's: its temporary bytes are wiped.
    auto b = value.toTwosComplement();
    writeBinaryString(b);
    OPENSSL_cleanse(b.data(), b.size());
}

std::vector<std::uint8_t> ByteArrayWriter::stripLeadingZeros(std::span<const std::uint8_t> data) {
    // Only zeros at the front go: 00 00 01 00 becomes 01 00. Input made up of zeros gives an empty
    // result.
    std::size_t i = 0;
    while (i < data.size() && data[i] == 0) ++i;
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(i), data.end());
}

}  // namespace quorlin::common
