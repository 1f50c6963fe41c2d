/*
 * Runs a block cipher in counter mode across successive calls. Normally the provider cipher
 * advances its own counter, while processed_ tallies the blocks done since counter_ was last
 * loaded into it. When output is held back, or the forced mode is on, transform() finishes the
 * provider cipher, moves counter_ forward by the tally and restarts from there, so the keystream
 * continues where it stopped.
 */
#include "common/ssh/components/vask/AbstractCTRCipher.h"

#include <openssl/crypto.h>
#include <strings.h>

#include "common/util/SystemProperties.h"

namespace quorlin::common {

bool AbstractCTRCipher::forceNewMode() {
    static const bool flag = [] {
        auto v = SystemProperties::get("mirvane.forceNewCTRMode");
        return v && strcasecmp(v->c_str(), "true") == 0;
    }();
    return flag;
}

AbstractCTRCipher::AbstractCTRCipher(std::string transformation, std::string keySpecAlgorithm, int keyLength,
                                     std::string algorithm, SecurityLevel level, std::int32_t priority)
    : AbstractVaskCipher(std::move(transformation), std::move(keySpecAlgorithm), keyLength, std::move(algorithm), level,
                         priority) {
    (void)forceNewMode();
}

AbstractCTRCipher::~AbstractCTRCipher() {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

// Adds blocks to a big-endian counter of any size, in place. The last 8 bytes are summed as one
// integer and a carry ripples into the bytes before them. With 16 bytes whose last 8 are all ff,
// adding 2 leaves 1 in the low half and adds 1 to byte 7.
void AbstractCTRCipher::advanceCounter(std::span<std::uint8_t> counter, std::uint64_t blocks) {
    const std::size_t size = counter.size();
    // A counter shorter than 8 bytes is handled whole, with no bytes left to carry into.
    const std::size_t low = size >= 8 ? size - 8 : 0;
    std::uint64_t v = 0;
    for (std::size_t i = low; i < size; ++i) v = (v << 8) | counter[i];
    const std::uint64_t sum = v + blocks;
    for (std::size_t i = size; i-- > low;) {
        counter[i] = static_cast<std::uint8_t>(sum >> (8 * (size - 1 - i)));
    }
    // Unsigned addition wraps, so a sum below the starting value means a carry out of 64 bits.
    if (sum < v) {
        // addCarry: propagate into the bytes before the low 64 bits; a carry past the first is dropped.
        unsigned carry = 1;
        for (std::size_t i = low; i-- > 0 && carry >= 1;) {
            unsigned s = counter[i] + carry;
            counter[i] = static_cast<std::uint8_t>(s);
            // A byte of ff gives 100 hex: it becomes 00 and the carry of 1 moves on; any other
            // byte ends the loop.
            carry = s >> 8;
        }
    }
}

void AbstractCTRCipher::init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) {
    const auto bs = static_cast<std::size_t>(getBlockSize());
    checkKeyMaterial(keydata);
    checkBlockIv(iv);
    mode_ = mode;
    // The tally belongs to the old counter and must restart together with the new one.
    processed_ = 0;
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.assign(keydata.begin(), keydata.begin() + keyLength_);
    counter_.assign(iv.begin(), iv.begin() + static_cast<std::ptrdiff_t>(bs));
    initializeCipher(true);
}

void AbstractCTRCipher::initializeCipher(bool full) {
    initializePlatformCipher([&] {
        if (full)
            cipher_->init(mode_ == ENCRYPT_MODE, key_, counter_);
        else
            cipher_->reinitIv(counter_);  // same key and direction: only the counter restarts
    });
}

void AbstractCTRCipher::transform(std::span<const std::uint8_t> src, std::size_t srcOffset,
                                  std::span<std::uint8_t> dst, std::size_t dstOffset, int length) {
    if (length < 1) return;
    checkBuffers(src, srcOffset, dst, dstOffset, length);
    const int bs = getBlockSize();
    // Counts whole blocks: 48 bytes at a block size of 16 give 3. The tally matches the keystream
    // position when length is a multiple of the block size.
    const int blocks = length / bs;
    const int n = translateTransformErrors(
        "CTR", [&] { return cipher_->update(src.data() + srcOffset, length, dst.data() + dstOffset); });
    // On this path counter_ is left behind on purpose; processed_ holds the distance to catch up.
    if (n >= length && !forceNewMode()) {
        processed_ += blocks;
        return;
    }
    if (n < length) {
        const int m =
            translateTransformErrors("CTR", [&] { return cipher_->doFinal(dst.data() + dstOffset + n); });
        if (n + m != length)
            throw IOException("Cipher did not return all bytes: " + std::to_string(n + m) + " != " + std::to_string(length));
    } else {
        translateTransformErrors("CTR", [&] { return cipher_->doFinal(nullptr); });
    }
    processed_ += blocks;
    // Covers earlier calls too: 5 blocks tallied before and 3 now move the counter by 8.
    advanceCounter(counter_, static_cast<std::uint64_t>(processed_));
    initializeCipher(false);
    // counter_ now includes these blocks, so keeping the tally would count them twice at the next
    // restart.
    processed_ = 0;
}

}  // namespace quorlin::common
