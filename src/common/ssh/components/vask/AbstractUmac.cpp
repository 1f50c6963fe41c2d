/*
 * Makes and checks UMAC tags through a core that init() builds and keys. generate() and verify()
 * share computeTag(), which turns the sequence number into the nonce and has the core write the
 * tag to a small stack buffer. Computing a tag before init() raises IllegalStateException.
 */
#include "common/ssh/components/vask/AbstractUmac.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "common/ssh/SshException.h"
#include "common/util/Exceptions.h"

namespace quorlin::common {

namespace {

// Subtracts instead of adding, so huge values cannot wrap past the test. With size 10 and offset
// 4, a length of 6 passes and 7 raises.
void checkRange(std::size_t size, std::size_t offset, std::size_t length, const char* what) {
    if (offset > size || length > size - offset) {
        throw IndexOutOfBoundsException(std::string(what) + " range " + std::to_string(offset) + "+" +
                                        std::to_string(length) + " exceeds " + std::to_string(size) +
                                        " bytes");
    }
}

}  // namespace

AbstractUmac::AbstractUmac(int tagLength, std::int32_t priority)
    : tagLength_(tagLength), priority_(priority) {}

void AbstractUmac::init(std::span<const std::uint8_t> keydata) {
    auto core = std::make_unique<UMacCore>(tagLength_);
    try {
        core->setKey(keydata);
    } catch (const GeneralSecurityException& e) {
        throw SshException(e.getMessage(), SshException::JCE_ERROR, std::current_exception());
    }
    // Replaces the old core only after the new one has accepted its key, so a failed init() keeps
    // the previous key working.
    core_ = std::move(core);
}

void AbstractUmac::computeTag(std::int64_t sequenceNo, std::span<const std::uint8_t> data,
                              std::size_t offset, std::size_t length, std::uint8_t* tag) {
    if (!core_) throw IllegalStateException("UMAC used before init");
    checkRange(data.size(), offset, length, "Data");
    std::uint8_t nonce[8];
    auto seq = static_cast<std::uint64_t>(sequenceNo);
    // Fills from the last byte backwards, so sequence number 258 becomes 00 00 00 00 00 00 01 02.
    // All 64 bits are used, unlike the 32 that AbstractHmac hashes.
    for (int i = 7; i >= 0; --i, seq >>= 8) nonce[i] = static_cast<std::uint8_t>(seq);
    try {
        core_->mac(data.data() + offset, length, nonce, tag);
    } catch (const GeneralSecurityException&) {
        throw IllegalStateException("UMAC generate failed", std::current_exception());
    }
}

void AbstractUmac::generate(std::int64_t sequenceNo, std::span<const std::uint8_t> data,
                            std::size_t offset, std::size_t length, std::span<std::uint8_t> output,
                            std::size_t outputOffset) {
    checkRange(output.size(), outputOffset, static_cast<std::size_t>(tagLength_), "Output");
    // Sixteen bytes fit the longest tag, that of umac-128; tagLength_ must not exceed this, since
    // the copy below reads that many bytes.
    std::uint8_t tag[16];
    computeTag(sequenceNo, data, offset, length, tag);
    std::memcpy(output.data() + outputOffset, tag, static_cast<std::size_t>(tagLength_));
}

bool AbstractUmac::verify(std::int64_t sequenceNo, std::span<const std::uint8_t> data,
                          std::size_t offset, std::size_t length, std::span<const std::uint8_t> mac,
                          std::size_t macOffset) {
    // A tag that is cut short counts as a mismatch. This is decided before the core is touched, so
    // it returns false even when init() has not run.
    if (macOffset > mac.size() || mac.size() - macOffset < static_cast<std::size_t>(tagLength_)) {
        return false;
    }
    std::uint8_t tag[16];
    computeTag(sequenceNo, data, offset, length, tag);
    return CRYPTO_memcmp(tag, mac.data() + macOffset, static_cast<std::size_t>(tagLength_)) == 0;
}

}  // namespace quorlin::common
